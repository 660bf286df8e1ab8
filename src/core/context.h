#pragma once
// Cancellation tree with deadlines, after the usual context pattern.
//
// A Context is a cheap handle (shared pointer) onto a node. Cancelling a node cancels every
// descendant. Deadlines are evaluated lazily: Err() and every wait of the core primitives compare
// against Deadline(), so no timer thread exists; OnDone callbacks fire on explicit cancellation
// (or on the first Err()/wait that finds the deadline passed).
//
// Thread-safety: every member is safe to call from any thread.
// Header-only: the platform layer may use it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace ostrel::core {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline const Error& Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}
inline const Error& DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

namespace detail {

class ContextNode {
 public:
  explicit ContextNode(std::optional<TimePoint> deadline) : deadline_(deadline) {}

  bool Done() {
    if (done_.load(std::memory_order_acquire)) return true;
    if (deadline_ && Clock::now() >= *deadline_) {
      Cancel(DeadlineExceeded());
      return true;
    }
    return false;
  }
  // Done() without side effects: never runs callbacks, so callers may hold locks the callbacks take.
  bool Ended() const {
    return done_.load(std::memory_order_acquire) || (deadline_ && Clock::now() >= *deadline_);
  }
  Error Err() {
    if (!Done()) return Error();
    std::lock_guard lock(mu_);
    return err_;
  }
  const std::optional<TimePoint>& Deadline() const { return deadline_; }

  void Cancel(const Error& err) {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
  }

  // Runs fn once on cancellation; at once (on this thread) when already cancelled, returning 0.
  uint64_t OnDone(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        uint64_t id = ++nextId_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void RemoveOnDone(uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

  // True when cancelled before `until`.
  bool WaitUntil(TimePoint until) {
    if (deadline_) until = std::min(until, *deadline_);
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, until, [&] { return done_.load(std::memory_order_relaxed); });
    }
    return Done();
  }

  std::shared_ptr<ContextNode> parent;
  uint64_t parentToken = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  std::optional<TimePoint> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextId_ = 0;
};

}  // namespace detail

class Context {
 public:
  // An absent context: constructors that require one report it; operations treat it as
  // Background().
  Context() = default;

  static Context Background() { return Context(rootNode()); }

  bool Valid() const { return node_ != nullptr; }
  bool IsDone() const { return node_ && node_->Done(); }
  // Like IsDone() but never runs OnDone callbacks (a passed deadline is noticed without firing
  // them), so it is safe to call while holding a lock that those callbacks take.
  bool Ended() const { return node_ && node_->Ended(); }
  // Canceled(), DeadlineExceeded(), or empty while live.
  Error Err() const { return node_ ? node_->Err() : Error(); }
  std::optional<TimePoint> Deadline() const { return node_ ? node_->Deadline() : std::nullopt; }

  // Blocks until the context ends or `until` passes. True when the context ended.
  bool WaitUntil(TimePoint until) const { return nodeOrRoot()->WaitUntil(until); }
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const { WaitUntil(TimePoint::max()); }

  // Registers fn to run once when the context is cancelled; returns a token for RemoveOnDone.
  // Runs fn at once when already cancelled (token 0). Never runs for Background().
  uint64_t OnDone(std::function<void()> fn) const { return node_ ? node_->OnDone(std::move(fn)) : 0; }
  void RemoveOnDone(uint64_t token) const {
    if (node_ && token) node_->RemoveOnDone(token);
  }

  const std::shared_ptr<detail::ContextNode>& Node() const { return node_; }

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  static std::pair<Context, std::function<void()>> child(const Context& parent,
                                                         std::optional<TimePoint> deadline);
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::ContextNode>& nodeOrRoot() const {
    return node_ ? node_ : rootNode();
  }
  static const std::shared_ptr<detail::ContextNode>& rootNode() {
    static const auto kRoot = std::make_shared<detail::ContextNode>(std::nullopt);
    return kRoot;
  }
  std::shared_ptr<detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

inline std::pair<Context, CancelFunc> Context::child(const Context& parent,
                                                     std::optional<TimePoint> deadline) {
  const Context base = parent.Valid() ? parent : Background();
  if (auto pd = base.Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  auto node = std::make_shared<detail::ContextNode>(deadline);
  // The root never ends: registering with it would only pile up callbacks.
  if (base.node_ != rootNode()) {
    node->parent = base.node_;
    std::weak_ptr<detail::ContextNode> weak = node;
    node->parentToken = base.node_->OnDone([weak, p = base.node_.get()] {
      if (auto n = weak.lock()) n->Cancel(p->Err());
    });
  }
  CancelFunc cancel = [node] {
    node->Cancel(Canceled());
    if (node->parent) node->parent->RemoveOnDone(node->parentToken);
  };
  return {Context(node), cancel};
}

// A child cancelled by the returned function or by its parent. Call the function when done with
// the child, so the parent forgets it.
inline std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::child(parent, std::nullopt);
}
// A child that also ends at `deadline` (or its parent's earlier deadline).
inline std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return Context::child(parent, deadline);
}
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace ostrel::core
