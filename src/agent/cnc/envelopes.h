#pragma once
// The values exchanged between the command channel and the query runner: a wire message plus the
// transaction it belongs to. A query's results are sealed under the transaction of the poll that
// brought the query, so the transaction travels with every value.
//
// Both channels are unbuffered: the poller's hand-over waits for the runner, and the runner's
// publishing waits for the result sender. The poller closes the query channel when it stops; the
// runner closes the result channel.

#include <string>

#include "agent/cnc/messages/messages.h"
#include "core/channel.h"

namespace ostrel::agent::cnc {

struct Query {
  ::cnc::v1::Query query;
  std::string transaction;
};

struct QueryResult {
  ::cnc::v1::QueryResult result;
  std::string transaction;
};

using QueryChannel = core::Channel<Query>;
using ResultChannel = core::Channel<QueryResult>;

}  // namespace ostrel::agent::cnc
