#pragma once
// One query run on this host outside the command channel, for `ostrel-agent query`: the text is
// parsed as one statement, evaluated under the caller's context in the scope the caller gives
// (NewAgentScope(), the runner's own), and each row's JSON encoding, exactly as the runner puts it
// in its results, is handed to the caller as the row arrives. The outcome follows the runner's
// final statuses.
//
//   auto [ctx, cancel] = core::WithCancel(core::Context::Background());
//   auto outcome = arql::RunLocalQuery(ctx, text, arql::NewAgentScope(),
//                                      [](std::string_view json) { return print(json); });
//
// Thread-safety: RunLocalQuery blocks its caller and calls onRow on the caller's thread; `ctx` may
// be cancelled from any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/arql/engine/engine.h"
#include "core/context.h"

namespace ostrel::agent::arql {

struct LocalQueryOutcome {
  enum class Status {
    kFinished,    // the rows ended and the last one (if any) did not fail
    kFailed,      // the last row had Failed true; `error` is its "Error" text (may be empty)
    kParseError,  // the text is not exactly one statement; `error` is the parser's message
    kNotRun,      // the query could not run (its FROM names no plugin); `error` says why
    kCanceled,    // `ctx` ended, or onRow asked to stop, before the rows ended
  };
  Status status = Status::kFinished;
  std::string error;
  size_t rows = 0;  // rows handed to onRow
};

// Runs `text` in `scope` and closes the scope before returning (which stops whatever the plugins
// started, such as the process of an `exec`). onRow returns false to stop the query.
LocalQueryOutcome RunLocalQuery(const core::Context& ctx, std::string_view text, const ScopePtr& scope,
                                const std::function<bool(std::string_view json)>& onRow);

}  // namespace ostrel::agent::arql
