#pragma once
// Channel<T>: a bounded queue between tasks.
//
// Capacity N > 0 holds up to N values. Capacity 0 is a rendezvous: a send completes only when a
// receiver is there to take the value (a waiting receiver is committed to the value handed to it:
// it returns that value even if its context ends in the same instant, so nothing is dropped).
// Close() is idempotent; receivers drain what is queued, then see kClosed. Sending on a closed
// channel reports kClosed and drops the value.
//
// Thread-safety: every member is safe from any thread. Receive calls may be abandoned through a
// Context or a deadline.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"

namespace ostrel::core {

enum class SendStatus { kOk, kClosed, kCanceled };
enum class RecvStatus { kValue, kClosed, kTimeout, kCanceled };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status == kValue

  bool ok() const { return status == RecvStatus::kValue; }
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }

  // Blocks while the channel is full (or, unbuffered, until a receiver takes the value).
  template <class U>
  SendStatus Send(const Context& ctx, U&& value) {
    std::unique_lock lock(sync_->mu);
    if (closed_) return SendStatus::kClosed;
    if (!canPush()) {
      lock.unlock();
      Waker waker(sync_, ctx);
      lock.lock();
      const auto deadline = ctx.Deadline().value_or(TimePoint::max());
      while (!closed_ && !canPush()) {
        if (ctx.Ended()) return SendStatus::kCanceled;
        sync_->canSend.wait_until(lock, deadline);
      }
      if (closed_) return SendStatus::kClosed;
    }
    items_.push_back(std::forward<U>(value));
    lock.unlock();
    sync_->canRecv.notify_one();
    return SendStatus::kOk;
  }
  template <class U>
  SendStatus Send(U&& value) {
    return Send(Context::Background(), std::forward<U>(value));
  }

  // The non-waiting offer: succeeds only if the value can be placed at this instant (room in a
  // buffered channel, or a receiver waiting on an unbuffered one). On failure `value` is untouched.
  bool TrySend(T&& value) {
    std::unique_lock lock(sync_->mu);
    if (closed_ || !canPush()) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    sync_->canRecv.notify_one();
    return true;
  }
  bool TrySend(const T& value) {
    T copy = value;
    return TrySend(std::move(copy));
  }

  // Waits for a value until the channel is closed and drained, `ctx` ends, or `deadline` passes.
  Received<T> Recv(const Context& ctx, TimePoint deadline = TimePoint::max()) {
    std::unique_lock lock(sync_->mu);
    if (items_.empty() && !closed_) {
      lock.unlock();
      Waker waker(sync_, ctx);
      lock.lock();
      if (auto cd = ctx.Deadline(); cd && *cd < deadline) deadline = *cd;
      ++receiversWaiting_;
      sync_->canSend.notify_all();  // an unbuffered sender may now hand over
      while (items_.empty() && !closed_) {
        if (ctx.Ended() || Clock::now() >= deadline) break;
        sync_->canRecv.wait_until(lock, deadline);
      }
      --receiversWaiting_;
    }
    if (!items_.empty()) return take(lock);
    if (closed_) return {RecvStatus::kClosed, std::nullopt};
    if (ctx.Ended()) return {RecvStatus::kCanceled, std::nullopt};
    return {RecvStatus::kTimeout, std::nullopt};
  }
  Received<T> Recv() { return Recv(Context::Background()); }
  Received<T> RecvUntil(TimePoint deadline) { return Recv(Context::Background(), deadline); }

  // Like RecvUntil, but moves up to `max` (at least one) of the queued values into `out` in one
  // step, so that a sender blocked on a full channel is woken once for all the room made rather
  // than once per value. Returns kValue when it took any.
  RecvStatus RecvMany(std::vector<T>& out, size_t max, TimePoint deadline) {
    if (max == 0) max = 1;
    std::unique_lock lock(sync_->mu);
    if (items_.empty() && !closed_) {
      ++receiversWaiting_;
      sync_->canSend.notify_all();  // an unbuffered sender may now hand over
      while (items_.empty() && !closed_ && Clock::now() < deadline) sync_->canRecv.wait_until(lock, deadline);
      --receiversWaiting_;
    }
    if (items_.empty()) return closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lock.unlock();
    if (n == 1) {
      sync_->canSend.notify_one();
    } else {
      sync_->canSend.notify_all();
    }
    return RecvStatus::kValue;
  }

  // A value if one is queued now.
  std::optional<T> TryRecv() {
    std::unique_lock lock(sync_->mu);
    if (items_.empty()) return std::nullopt;
    return std::move(take(lock).value);
  }

  void Close() {
    {
      std::lock_guard lock(sync_->mu);
      closed_ = true;
    }
    sync_->canRecv.notify_all();
    sync_->canSend.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(sync_->mu);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(sync_->mu);
    return items_.size();
  }

 private:
  // Wakes this channel's waiters when the context is cancelled; unregisters on scope exit.
  struct Sync {
    std::mutex mu;
    std::condition_variable canRecv;
    std::condition_variable canSend;
  };

  // Registered without the channel lock held (a context already ended runs the callback at once).
  // The callback owns the Sync, so a cancellation racing with the waiter's exit stays safe.
  class Waker {
   public:
    Waker(const std::shared_ptr<Sync>& sync, const Context& ctx) : ctx_(ctx) {
      token_ = ctx_.OnDone([sync] {
        // Taking the lock orders the wake-up after the waiter has started waiting.
        { std::lock_guard lock(sync->mu); }
        sync->canRecv.notify_all();
        sync->canSend.notify_all();
      });
    }
    ~Waker() { ctx_.RemoveOnDone(token_); }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

   private:
    const Context& ctx_;
    uint64_t token_ = 0;
  };

  bool canPush() const {
    return capacity_ > 0 ? items_.size() < capacity_ : items_.size() < receiversWaiting_;
  }
  Received<T> take(std::unique_lock<std::mutex>& lock) {
    Received<T> r{RecvStatus::kValue, std::move(items_.front())};
    items_.pop_front();
    lock.unlock();
    sync_->canSend.notify_one();
    return r;
  }

  const size_t capacity_;
  const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<T> items_;  // for capacity 0: values handed to committed receivers
  size_t receiversWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace ostrel::core
