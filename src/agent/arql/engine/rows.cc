#include "agent/arql/engine/rows.h"

#include "core/log.h"
#include "core/task.h"

namespace ostrel::agent::arql {

std::unique_ptr<RowStream> RowStream::Start(const core::Context& parent, Producer producer, size_t buffer) {
  std::unique_ptr<RowStream> s(new RowStream(buffer));
  auto [ctx, cancel] = core::WithCancel(parent);
  s->cancel_ = cancel;
  auto channel = s->channel_;
  s->task_ = std::jthread([ctx = ctx, channel, failure = s->failure_, producer = std::move(producer)] {
    try {
      RowSender out(ctx, channel, failure);
      producer(ctx, out);
    } catch (...) {
      log::Error()
          .Str("error", core::DescribeException(std::current_exception()))
          .Msg("Recovered from panic while producing query rows");
    }
    channel->Close();
  });
  return s;
}

std::unique_ptr<RowStream> RowStream::Empty() {
  std::unique_ptr<RowStream> s(new RowStream());
  s->channel_->Close();
  return s;
}

RowStream::~RowStream() {
  if (cancel_) cancel_();
  channel_->Close();
  if (task_.joinable()) task_.join();
}

core::Received<Value> RowStream::Recv(const core::Context& ctx, core::TimePoint deadline) {
  return channel_->Recv(ctx, deadline);
}

std::optional<Value> RowStream::Next(const core::Context& ctx) {
  auto r = channel_->Recv(ctx);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

}  // namespace ostrel::agent::arql
