#pragma once
// The query runner: executes the queries that the management server sends through the command
// channel and reports the life of each as QueryResult envelopes: RUNNING when it starts, the rows
// gathered so far every PublishInterval (RUNNING), then FINISHED or ERROR from the outcome of the
// last row, or CANCELED when the agent stops; a text that does not parse yields one ERROR.
//
//   arql::Config config;
//   config.Context = ctx;  config.Queries = queries;  config.Results = results;
//   auto runner = arql::New(std::move(config));
//   if (!runner) log::Panic().Err(runner.error()).Msg("Create the ARQL runner failed");
//   (*runner)->WatchForQueries();  // on its own task; returns after closing Results
//
// Results are sent on the unbuffered Results channel without regard to the context: every query
// ends with exactly one final status, which the result sender takes even during shutdown.
//
// Thread-safety: WatchForQueries runs on one task and starts one task per query; the ARQL object
// must outlive WatchForQueries. Nothing else is called concurrently.

#include <memory>
#include <string>
#include <vector>

#include "agent/arql/engine/engine.h"
#include "agent/arql/query.h"
#include "agent/cnc/envelopes.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::arql {

inline constexpr core::Duration kDefaultPublishInterval = std::chrono::seconds(30);

struct Config {
  core::Context Context = core::Context();      // required: the agent's context
  std::shared_ptr<cnc::QueryChannel> Queries;   // a new unbuffered channel when absent
  std::shared_ptr<cnc::ResultChannel> Results;  // a new unbuffered channel when absent
  core::Duration PublishInterval{};             // period of partial publication; 30 s when zero
};

class ARQL {
 public:
  explicit ARQL(Config config);

  const Config& GetConfig() const { return config_; }

  // Runs until the context ends; then waits for every query task and closes Results.
  void WatchForQueries();

 private:
  struct QueryTask;

  void runQuery(const cnc::Query& envelope);
  void waitForQueryToComplete(const std::string& transaction, const std::string& queryId,
                              const ScopePtr& scope, RowStream& rows);
  ScopePtr makeScope() const;
  void sendResult(cnc::QueryResult result);

  Config config_;
};

[[nodiscard]] core::Result<std::unique_ptr<ARQL>> New(Config config);

}  // namespace ostrel::agent::arql
