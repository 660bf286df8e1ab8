// RunLocalQuery: the outcome of a local run from its rows, and stopping early.

#include "agent/arql/local_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/arql/query.h"

namespace ostrel::agent::arql {
namespace {

using Status = LocalQueryOutcome::Status;

struct LocalRun {
  LocalQueryOutcome outcome;
  std::vector<std::string> rows;
};

LocalRun run(const std::string& text, const core::Context& ctx = core::Context::Background(),
             size_t stopAfter = SIZE_MAX) {
  LocalRun r;
  r.outcome = RunLocalQuery(ctx, text, NewAgentScope(), [&](std::string_view json) {
    r.rows.emplace_back(json);
    return r.rows.size() < stopAfter;
  });
  return r;
}

TEST(LocalQueryTest, OutcomeFollowsTheLastRow) {
  struct Case {
    std::string query;
    Status status;
    std::string error;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"SELECT _value AS n FROM range(end=2)", Status::kFinished, "", {"{\"n\":0}", "{\"n\":1}"}},
      {"LET x = 1", Status::kFinished, "", {}},
      {"SELECT * FROM range(end=0)", Status::kFinished, "", {}},
      {"SELECT dict(Failed=TRUE, Error='x<y') AS r FROM range(end=1)",
       Status::kFinished,
       "",
       {"{\"r\":{\"Failed\":true,\"Error\":\"x\\u003cy\"}}"}},
      {"SELECT if(condition=_value = 1, then=TRUE, else=FALSE) AS Failed, 'bad' AS Error FROM range(end=2)",
       Status::kFailed,
       "bad",
       {"{\"Failed\":false,\"Error\":\"bad\"}", "{\"Failed\":true,\"Error\":\"bad\"}"}},
      {"SELECT if(condition=_value = 0, then=TRUE, else=FALSE) AS Failed FROM range(end=2)",
       Status::kFinished,
       "",
       {"{\"Failed\":true}", "{\"Failed\":false}"}},
      {"SELECT * FROM range(end=1) garbage", Status::kParseError, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    LocalRun r = run(c.query);
    EXPECT_EQ(r.outcome.status, c.status);
    if (c.status == Status::kParseError) {
      EXPECT_NE(r.outcome.error, "");
    } else {
      EXPECT_EQ(r.outcome.error, c.error);
    }
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(r.outcome.rows, c.rows.size());
  }
}

TEST(LocalQueryTest, StopsWhenTheOutputStopsOrTheContextEnds) {
  LocalRun r = run("SELECT * FROM range(end=1000000)", core::Context::Background(), 3);
  EXPECT_EQ(r.outcome.status, Status::kCanceled);
  EXPECT_EQ(r.rows.size(), 3u);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  r = run("SELECT * FROM range(end=10)", ctx);
  EXPECT_EQ(r.outcome.status, Status::kCanceled);
  EXPECT_TRUE(r.rows.empty());
}

}  // namespace
}  // namespace ostrel::agent::arql
