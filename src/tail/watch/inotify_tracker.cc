#include "tail/watch/inotify_tracker.h"

#include <filesystem>

#include "core/errorf.h"
#include "tail/util/logger.h"

namespace ostrel::tail::watch {

namespace {
std::string cleanPath(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}
std::string dirOf(const std::string& fname) {
  std::string dir = std::filesystem::path(fname).parent_path().string();
  return dir.empty() ? "." : dir;
}
}  // namespace

core::Result<InotifyTracker*> InotifyTracker::Shared() {
  // Never destroyed: its task lives as long as the process, and tearing it down among the other
  // static objects at exit would let it touch ones already gone.
  static const auto* const kShared = new core::Result<InotifyTracker*>([]() -> core::Result<InotifyTracker*> {
    auto notifier = platform::NewChangeNotifier();
    if (!notifier.ok()) return core::Errorf("failed to create Watcher: {}", notifier.error());
    return new InotifyTracker(std::move(*notifier));
  }());
  if (!kShared->ok()) return kShared->error();
  return kShared->value();
}

InotifyTracker::InotifyTracker(std::unique_ptr<platform::ChangeNotifier> notifier)
    : notifier_(std::move(notifier)), report_([](const std::string& m) { util::DefaultLogger()->Print(m); }) {
  task_ = std::jthread([this] { run(); });
}

InotifyTracker::~InotifyTracker() {
  notifier_->Close();
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  for (auto& [name, sub] : subscribers_) {
    sub.cancel();
    sub.events->Close();
  }
}

void InotifyTracker::SetErrorReporter(std::function<void(const std::string&)> report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

core::Error InotifyTracker::addWatch(const std::string& path) {
  std::lock_guard lock(mu_);
  int& count = watchNums_[path];
  if (count == 0) {
    if (core::Error err = notifier_->Add(path)) {
      watchNums_.erase(path);
      return err;
    }
  }
  ++count;
  return {};
}

core::Error InotifyTracker::removeWatch(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = watchNums_.find(path);
  if (it == watchNums_.end()) return {};
  if (--it->second > 0) return {};
  watchNums_.erase(it);
  return notifier_->Remove(path);
}

core::Error InotifyTracker::Watch(const std::string& fname) { return addWatch(cleanPath(fname)); }

core::Error InotifyTracker::WatchCreate(const std::string& fname) {
  return addWatch(dirOf(cleanPath(fname)));
}

core::Error InotifyTracker::RemoveWatch(const std::string& fname) { return removeWatch(cleanPath(fname)); }

core::Error InotifyTracker::RemoveWatchCreate(const std::string& fname) {
  return removeWatch(dirOf(cleanPath(fname)));
}

std::shared_ptr<InotifyTracker::EventQueue> InotifyTracker::Events(const std::string& fname) {
  Subscriber sub;
  sub.events = std::make_shared<EventQueue>(kEventBuffer);
  std::tie(sub.done, sub.cancel) = core::WithCancel(core::Context::Background());
  auto events = sub.events;
  std::lock_guard lock(mu_);
  subscribers_.emplace(cleanPath(fname), std::move(sub));
  return events;
}

void InotifyTracker::Cleanup(const std::shared_ptr<EventQueue>& events) {
  Subscriber sub;
  {
    std::lock_guard lock(mu_);
    auto it = subscribers_.begin();
    while (it != subscribers_.end() && it->second.events != events) ++it;
    if (it == subscribers_.end()) return;
    sub = std::move(it->second);
    subscribers_.erase(it);
  }
  sub.cancel();
  sub.events->Close();
}

void InotifyTracker::run() {
  for (;;) {
    auto events = notifier_->Read();
    if (!events.ok()) {
      if (core::Is(events.error(), platform::ErrNotifierClosed())) return;
      if (core::Is(events.error(), platform::ErrNotifierInterrupted())) continue;
      std::function<void(const std::string&)> report;
      {
        std::lock_guard lock(mu_);
        report = report_;
      }
      report("Error in Watcher Error channel: " + events.error().Message());
      continue;
    }
    for (auto& ev : *events) {
      std::vector<std::pair<std::shared_ptr<EventQueue>, core::Context>> targets;
      {
        std::lock_guard lock(mu_);
        auto [from, to] = subscribers_.equal_range(cleanPath(ev.name));
        for (auto it = from; it != to; ++it) targets.emplace_back(it->second.events, it->second.done);
      }
      // Blocks only while a subscriber's queue is full and its watcher has not let go of it.
      for (auto& [queue, done] : targets) (void)queue->Send(done, ev);
    }
  }
}

}  // namespace ostrel::tail::watch
