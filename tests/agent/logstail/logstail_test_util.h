#pragma once
// Helpers of the log watcher tests: a private temporary directory, file writing, and a sender
// that records what each intake key delivered.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/event/pipeline/pipeline.h"
#include "agent/event/shipper/sender.h"
#include "core/log.h"

namespace ostrel::agent::logstail::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-logstail-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
inline void AppendFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the intake received, per intake key, in order.
class Intake {
 public:
  void Record(const std::string& key, const std::vector<event::RawEvent>& events) {
    {
      std::lock_guard lock(mu_);
      for (const auto& e : events) lines_[key].push_back(e.Bytes());
    }
    cv_.notify_all();
  }
  void CountSender(const std::string& key) {
    std::lock_guard lock(mu_);
    ++senders_[key];
  }
  std::vector<std::string> Lines(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    return it == lines_.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, int> Senders() const {
    std::lock_guard lock(mu_);
    return senders_;
  }
  // Waits (at most 20 s, a bound for a broken build) until `key` has delivered `line`.
  bool WaitForLine(const std::string& key, const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      const auto& l = lines_[key];
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  // Waits (at most 20 s, a bound for a broken build, not a timing) until `key` has `n` lines.
  bool WaitForLines(const std::string& key, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_[key].size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> lines_;
  std::map<std::string, int> senders_;
};

// A log output that lets a test wait for a message logged by another task. Install it after a
// log::CaptureForTest, which restores the outputs when it ends.
class LogWaiter final : public log::Writer {
 public:
  static std::shared_ptr<LogWaiter> Install() {
    auto w = std::make_shared<LogWaiter>();
    auto outputs = log::Outputs();
    outputs.push_back(w);
    log::SetOutputs(outputs);
    return w;
  }
  void Write(log::Level, std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  // Waits (at most 20 s) for a line holding `fragment`.
  bool WaitFor(const std::string& fragment) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordingSender final : public event::shipper::Sender {
 public:
  RecordingSender(std::shared_ptr<Intake> intake, std::string key)
      : intake_(std::move(intake)), key_(std::move(key)) {}
  event::shipper::Acknowledgment Send(const std::vector<event::RawEvent>& events) override {
    intake_->Record(key_, events);
    return {};
  }

 private:
  std::shared_ptr<Intake> intake_;
  std::string key_;
};

// Pipeline settings that deliver to `intake` quickly, spooling under `spoolParent`.
inline event::pipeline::Config PipelineConfigFor(
    const std::shared_ptr<Intake>& intake, const std::string& spoolParent,
    std::chrono::nanoseconds flushInterval = std::chrono::milliseconds(5)) {
  event::pipeline::Config c;
  c.FilePath = spoolParent;
  c.FlushInterval = flushInterval;
  c.MaxNumEvents = 1000;
  c.FilePollInterval = std::chrono::milliseconds(5);  // spooled batches leave soon after
  c.NewSender = [intake](const core::Context&, const std::string& key,
                         const std::string&) -> core::Result<std::shared_ptr<event::shipper::Sender>> {
    intake->CountSender(key);
    return std::shared_ptr<event::shipper::Sender>(std::make_shared<RecordingSender>(intake, key));
  };
  return c;
}

// `lines` of the form "prefix-N" in the order of N. The pipeline may deliver batches out of order
// (a batch spooled while the sender was busy leaves later), so tests compare lines in this order.
inline std::vector<std::string> ByNumber(std::vector<std::string> lines) {
  auto number = [](const std::string& l) { return std::stol(l.substr(l.rfind('-') + 1)); };
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    return a.substr(0, a.rfind('-')) != b.substr(0, b.rfind('-')) ? a < b : number(a) < number(b);
  });
  return lines;
}

// "prefix-1\n" ... "prefix-n\n" and the matching expected lines.
inline std::string NumberedLines(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + "-" + std::to_string(i) + "\n";
  return out;
}
inline std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + "-" + std::to_string(i));
  return out;
}

}  // namespace ostrel::agent::logstail::testing
