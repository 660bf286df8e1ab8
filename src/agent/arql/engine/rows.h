#pragma once
// Row streams: a producer task writing rows into a channel that one consumer reads. The channel is
// unbuffered unless the producer's rows cause nothing (see PluginInfo::RowBuffer): a consumer that
// stops early then never lets a producer act beyond the row it was handing over.
//
// RowStream::Start runs the producer on its own thread under a child of the given context. The
// channel is closed when the producer returns (or throws: the fault is logged and the rows end).
// Destroying the stream cancels the producer's context, closes the channel and joins the thread, so
// a consumer that stops early (LIMIT, cancellation) never leaves a producer behind.
//
// A producer that cannot make its rows (a query naming a plugin that does not exist) says why with
// RowSender::Fail; the consumer reads it with RowStream::Err once the rows have ended.
//
// Thread-safety: one consumer thread calls Recv/Next/Err; the producer uses its RowSender only from
// its own thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/arql/engine/value.h"
#include "core/channel.h"
#include "core/context.h"

namespace ostrel::agent::arql {

// Why a producer's rows ended early; written by the producer, read by the consumer.
class RowFailure {
 public:
  void Set(core::Error err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  core::Error Get() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  core::Error err_;
};

class RowSender {
 public:
  RowSender(core::Context ctx, std::shared_ptr<core::Channel<Value>> channel,
            std::shared_ptr<RowFailure> failure = std::make_shared<RowFailure>())
      : ctx_(std::move(ctx)), channel_(std::move(channel)), failure_(std::move(failure)) {}

  // Hands one row to the consumer, waiting until it takes it. False when the consumer has gone or
  // the context ended: the row is dropped and the producer should stop.
  bool Send(Value row) { return channel_->Send(ctx_, std::move(row)) == core::SendStatus::kOk; }
  const core::Context& Context() const { return ctx_; }
  // Records why the rows end without all of them; the first error given is kept, an empty one is
  // ignored.
  void Fail(core::Error err) {
    if (err) failure_->Set(std::move(err));
  }

 private:
  core::Context ctx_;
  std::shared_ptr<core::Channel<Value>> channel_;
  std::shared_ptr<RowFailure> failure_;
};

class RowStream {
 public:
  using Producer = std::function<void(const core::Context& ctx, RowSender& out)>;

  // `buffer` rows may wait in the channel; 0 hands each row over as the consumer takes it.
  static std::unique_ptr<RowStream> Start(const core::Context& parent, Producer producer, size_t buffer = 0);
  // A stream that has ended before it started (no rows).
  static std::unique_ptr<RowStream> Empty();

  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;
  ~RowStream();

  // The next row; kClosed once the producer has finished, kCanceled when `ctx` ends, kTimeout when
  // `deadline` passes first.
  core::Received<Value> Recv(const core::Context& ctx, core::TimePoint deadline = core::TimePoint::max());
  // The next row, or nothing at the end of the rows or of `ctx`.
  std::optional<Value> Next(const core::Context& ctx);
  // The error the producer failed with (RowSender::Fail); empty when it made all its rows. Final
  // once Recv has reported kClosed.
  core::Error Err() const { return failure_->Get(); }

 private:
  explicit RowStream(size_t buffer = 0) : channel_(std::make_shared<core::Channel<Value>>(buffer)) {}

  std::shared_ptr<core::Channel<Value>> channel_;
  std::shared_ptr<RowFailure> failure_ = std::make_shared<RowFailure>();
  core::CancelFunc cancel_;
  std::jthread task_;
};

using RowStreamPtr = std::unique_ptr<RowStream>;

}  // namespace ostrel::agent::arql
