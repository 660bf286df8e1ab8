#include "agent/arql/local_query.h"

#include "agent/arql/query.h"

namespace ostrel::agent::arql {

LocalQueryOutcome RunLocalQuery(const core::Context& ctx, std::string_view text, const ScopePtr& scope,
                                const std::function<bool(std::string_view json)>& onRow) {
  using Status = LocalQueryOutcome::Status;
  LocalQueryOutcome outcome;
  auto statement = Parse(text);
  if (!statement) {
    scope->Close();
    outcome.status = Status::kParseError;
    outcome.error = statement.error().Message();
    return outcome;
  }
  RowOutcome last;
  bool stopped = false;
  std::string json;
  // On this thread: a stream in between would cost a hand-over between threads for every row.
  core::Error err = Run(ctx, *statement, scope, [&](Value row) {
    last = isSuccess(row);
    json.clear();
    AppendJSON(json, row);
    ++outcome.rows;
    stopped = !onRow(json);
    return !stopped;
  });
  if (stopped || ctx.Ended()) {
    // Rows cut short by the end of the context are not a finished query.
    outcome.status = Status::kCanceled;
  } else if (err) {
    outcome.status = Status::kNotRun;
    outcome.error = err.Message();
  } else {
    outcome.status = last.success ? Status::kFinished : Status::kFailed;
    outcome.error = std::move(last.error);
  }
  scope->Close();
  return outcome;
}

}  // namespace ostrel::agent::arql
