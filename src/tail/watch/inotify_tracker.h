#pragma once
// InotifyTracker: the one process-wide owner of the change notifier. Its task reads the
// notifier's events and hands each to the queues subscribed to the file it names (one queue per
// watcher, so two tails of one file both see every event); it also keeps a reference
// count per watched path (a file, or the directory of a file waited for), so that a path is
// watched while at least one tail needs it.
//
// Requests to add and remove watches are serialised under the tracker's mutex and answered with
// an error value.
//
// Thread-safety: every member is safe from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/result.h"
#include "platform/file_watch_notify.h"

namespace ostrel::tail::watch {

class InotifyTracker {
 public:
  using EventQueue = core::Channel<platform::ChangeEvent>;

  // Capacity of each file's event queue.
  static constexpr size_t kEventBuffer = 50;

  // The process-wide tracker, created with its task on first use. When the notifier cannot be
  // created, every call fails with "failed to create Watcher" (wrapping the cause).
  [[nodiscard]] static core::Result<InotifyTracker*> Shared();

  explicit InotifyTracker(std::unique_ptr<platform::ChangeNotifier> notifier);
  ~InotifyTracker();
  InotifyTracker(const InotifyTracker&) = delete;
  InotifyTracker& operator=(const InotifyTracker&) = delete;

  // Watches the file itself (writes, attribute changes, removal, renaming).
  [[nodiscard]] core::Error Watch(const std::string& fname);
  // Watches the file's directory for entries created there.
  [[nodiscard]] core::Error WatchCreate(const std::string& fname);
  [[nodiscard]] core::Error RemoveWatch(const std::string& fname);
  [[nodiscard]] core::Error RemoveWatchCreate(const std::string& fname);
  // A new queue receiving the events that name `fname` from now on; Cleanup ends it.
  std::shared_ptr<EventQueue> Events(const std::string& fname);
  // Forgets the queue: closes it and releases the task if it is blocked handing it an event.
  void Cleanup(const std::shared_ptr<EventQueue>& events);

  // Where change-watcher errors are reported; default: standard error through the tail logger.
  void SetErrorReporter(std::function<void(const std::string&)> report);

 private:
  struct Subscriber {
    std::shared_ptr<EventQueue> events;
    core::Context done;
    core::CancelFunc cancel;
  };
  core::Error addWatch(const std::string& path);
  core::Error removeWatch(const std::string& path);
  void run();

  const std::unique_ptr<platform::ChangeNotifier> notifier_;
  std::mutex mu_;
  std::multimap<std::string, Subscriber> subscribers_;  // guarded by mu_
  std::map<std::string, int> watchNums_;                // guarded by mu_
  std::function<void(const std::string&)> report_;      // guarded by mu_
  std::jthread task_;
};

}  // namespace ostrel::tail::watch
