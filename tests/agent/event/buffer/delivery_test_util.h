#pragma once
// Helpers shared by the delivery tests: a private temporary directory, file helpers, raw events
// made from text, and a scripted sender.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "agent/event/raw_event.h"
#include "agent/event/shipper/sender.h"

namespace ostrel::agent::event::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-delivery-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of the directory's entries, sorted.
inline std::vector<std::string> ListNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline RawEvent Ev(const std::string& text) { return RawEvent(text); }

inline std::vector<std::string> Texts(const std::vector<RawEvent>& events) {
  std::vector<std::string> out;
  for (const RawEvent& e : events) out.push_back(e.Bytes());
  return out;
}

// A sender whose answers are scripted; records every attempt.
class ScriptedSender : public shipper::Sender {
 public:
  using Answer = std::function<shipper::Acknowledgment(const std::vector<RawEvent>&)>;

  explicit ScriptedSender(Answer answer) : answer_(std::move(answer)) {}

  shipper::Acknowledgment Send(const std::vector<RawEvent>& events) override {
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(Texts(events));
    }
    return answer_(events);
  }

  std::vector<std::vector<std::string>> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> attempts_;
};

}  // namespace ostrel::agent::event::testing
