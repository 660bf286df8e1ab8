#pragma once
// Test helpers for the tail library: a per-test temporary directory, file writing, a logger that
// records messages and lets a test wait for one, and line receiving with a generous deadline.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/channel.h"
#include "tail/tail.h"

namespace ostrel::tail::testing {

using namespace std::chrono_literals;

// Deadline for things that happen at once in practice; only a failing test waits this long.
inline constexpr auto kPatience = 10s;

class TempDir {
 public:
  TempDir() {
    // A fresh name each time: create_directory refuses one that exists, so a taken name means the next.
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("ostrel-tail-" + std::to_string(rd()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline void AppendFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

class RecordingLogger : public util::Logger {
 public:
  void Print(const std::string& message) override {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
    }
    cv_.notify_all();
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // True once `message` has been logged (waits up to kPatience).
  bool WaitFor(const std::string& message) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& m : messages_) {
        if (m == message) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// Lines a batching tail has handed over that the test has not looked at yet, per tail. Tests read
// both kinds of tail line by line through NextLine and Closes; fixtures call ForgetHeldLines when a
// test ends so that a later tail at the same address starts clean.
inline std::map<const Tail*, std::deque<Line>>& heldLines() {
  static std::map<const Tail*, std::deque<Line>> held;
  return held;
}
inline void ForgetHeldLines() { heldLines().clear(); }

// One line of the tail, from Lines() or, for a batching tail, from its batches one at a time.
inline core::Received<Line> RecvLine(Tail& tail, core::TimePoint deadline) {
  if (tail.GetConfig().BatchLines == 0) return tail.Lines().RecvUntil(deadline);
  std::deque<Line>& held = heldLines()[&tail];
  while (held.empty()) {
    auto r = tail.Batches().RecvUntil(deadline);
    if (!r.ok()) return {r.status, std::nullopt};
    EXPECT_FALSE(r.value->empty()) << "an empty batch was handed over";
    EXPECT_LE(r.value->size(), tail.GetConfig().BatchLines) << "a batch above BatchLines";
    for (const LineBatch::Entry& line : *r.value) held.push_back(line.ToLine());
  }
  Line line = std::move(held.front());
  held.pop_front();
  return {core::RecvStatus::kValue, std::move(line)};
}

// The next line of the tail; a failed assertion when none comes or the queue closes.
inline Line NextLine(Tail& tail) {
  auto r = RecvLine(tail, core::Clock::now() + kPatience);
  if (!r.ok()) {
    ADD_FAILURE() << "no line from the tail (status " << static_cast<int>(r.status) << ")";
    return Line{};
  }
  return std::move(*r.value);
}

// True when the tail's queue closes (the tail ended) within kPatience.
inline bool Closes(Tail& tail) {
  for (;;) {
    auto r = RecvLine(tail, core::Clock::now() + kPatience);
    if (r.status == core::RecvStatus::kClosed) return true;
    if (r.status != core::RecvStatus::kValue) return false;
    ADD_FAILURE() << "unexpected line " << r.value->Text;
  }
}

}  // namespace ostrel::tail::testing
