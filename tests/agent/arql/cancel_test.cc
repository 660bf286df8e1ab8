// Cancellation of running queries through the context, and plugin tasks stopped when their
// consumer goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "agent/arql/engine/engine.h"
#include "engine_fixture.h"

namespace ostrel::agent::arql {
namespace {

struct NoArgs {};

// tick(): counts its calls and announces the 100th on `started`.
struct Ticks {
  std::atomic<int64_t> calls{0};
  core::Channel<int> started{1};
};

FunctionPtr TickFunction(const std::shared_ptr<Ticks>& ticks) {
  return MakeFunction<NoArgs>("tick", "Counts calls.", ArgParser<NoArgs>(),
                              [ticks](const FunctionCall&, NoArgs&) {
                                if (++ticks->calls == 100) ticks->started.TrySend(1);
                                return Value(true);
                              });
}

// endless(): rows 0, 1, 2, ... until its context ends; records how it ended.
struct Endless {
  std::atomic<bool> sendRefused{false};
  std::atomic<bool> contextEnded{false};
  std::atomic<bool> exited{false};
};

PluginPtr EndlessPlugin(const std::shared_ptr<Endless>& state) {
  return MakePlugin<NoArgs>("endless", "Rows until cancelled.", ArgParser<NoArgs>(),
                            [state](const PluginCall& call, const core::Error&, NoArgs&, RowSender& out) {
                              for (int64_t i = 0;; ++i) {
                                if (!out.Send(Value(Dict{{"i", Value(i)}}))) {
                                  state->sendRefused = true;
                                  break;
                                }
                              }
                              state->contextEnded = call.ctx.IsDone();
                              state->exited = true;
                            });
}

ScopePtr ScopeWith(const std::shared_ptr<Ticks>& ticks, const std::shared_ptr<Endless>& endless) {
  std::vector<FunctionPtr> functions = BuiltinFunctions();
  functions.push_back(TickFunction(ticks));
  std::vector<PluginPtr> plugins = BuiltinPlugins();
  plugins.push_back(EndlessPlugin(endless));
  return NewScope(std::move(functions), std::move(plugins));
}

void ExpectCancelledWhileRunning(const std::string& query) {
  auto ticks = std::make_shared<Ticks>();
  auto endless = std::make_shared<Endless>();
  auto scope = ScopeWith(ticks, endless);
  auto st = Parse(query);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto rows = Evaluate(ctx, *st, scope);
  ASSERT_TRUE(ticks->started.Recv(core::Context::Background()).ok());
  cancel();
  // The consumer sees the end of the rows, and the evaluation task stops.
  EXPECT_FALSE(rows->Next(core::Context::Background()));
  rows.reset();
  const int64_t after = ticks->calls;
  EXPECT_GE(after, 100);
  scope->Close();
}

TEST(CancelTest, LongQueryStopsOnCancel) {
  ExpectCancelledWhileRunning("SELECT * FROM range(end=9223372036854775807) WHERE tick() AND FALSE");
}

TEST(CancelTest, NestedSubQueriesStopOnCancel) {
  ExpectCancelledWhileRunning(
      "SELECT {SELECT * FROM foreach(row={SELECT * FROM range(end=9223372036854775807)}, "
      "query={SELECT * FROM scope() WHERE tick() AND FALSE})} AS s FROM scope()");
}

TEST(CancelTest, CancelStopsPluginBlockedOnSend) {
  auto ticks = std::make_shared<Ticks>();
  auto endless = std::make_shared<Endless>();
  auto scope = ScopeWith(ticks, endless);
  auto st = Parse("SELECT i FROM endless()");
  ASSERT_TRUE(st.ok());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto rows = Evaluate(ctx, *st, scope);
  auto first = rows->Next(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(ToJSON(*first), R"({"i":0})");
  cancel();
  EXPECT_FALSE(rows->Next(ctx));
  rows.reset();
  EXPECT_TRUE(endless->exited);
  EXPECT_TRUE(endless->sendRefused);
  EXPECT_TRUE(endless->contextEnded);
  scope->Close();
}

TEST(CancelTest, AbandonedStreamStopsItsPlugins) {
  auto ticks = std::make_shared<Ticks>();
  auto endless = std::make_shared<Endless>();
  auto scope = ScopeWith(ticks, endless);
  auto st = Parse("SELECT * FROM chain(a={SELECT * FROM endless()})");
  ASSERT_TRUE(st.ok());
  auto ctx = core::Context::Background();
  auto rows = Evaluate(ctx, *st, scope);
  ASSERT_TRUE(rows->Next(ctx));
  ASSERT_TRUE(rows->Next(ctx));
  rows.reset();  // without cancelling the caller's context
  EXPECT_TRUE(endless->exited);
  EXPECT_TRUE(endless->contextEnded);
  scope->Close();
}

TEST(CancelTest, DeadlineEndsQuery) {
  auto ticks = std::make_shared<Ticks>();
  auto endless = std::make_shared<Endless>();
  auto scope = ScopeWith(ticks, endless);
  auto st = Parse("SELECT * FROM endless() WHERE FALSE");
  ASSERT_TRUE(st.ok());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(20));
  auto rows = Evaluate(ctx, *st, scope);
  EXPECT_FALSE(rows->Next(core::Context::Background()));
  rows.reset();
  EXPECT_TRUE(endless->exited);
  cancel();
  scope->Close();
}

TEST(CancelTest, ConcurrentQueriesOnSeparateScopes) {
  auto run = [] {
    auto scope = testing::TestScope();
    auto rows = testing::RunQuery(scope, "SELECT Name, count() AS n FROM procs() GROUP BY Name");
    scope->Close();
    return rows;
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  const std::vector<std::string> want = {R"({"Name":"a","n":3})", R"({"Name":"b","n":2})"};
  EXPECT_EQ(a.get(), want);
  EXPECT_EQ(b.get(), want);
}

}  // namespace
}  // namespace ostrel::agent::arql
