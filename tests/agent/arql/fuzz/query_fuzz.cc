// libFuzzer target for the query language: any byte string must give a statement or an error with a
// position, and a statement must evaluate to its end on a 1 MB stack (a Windows thread's), never
// crash, hang or recurse without bound. The scope holds the built-ins only, which act on nothing
// outside the query; each evaluation gets a deadline and a row budget, so an input that asks for
// endless rows costs bounded time.
//   arql_query_fuzz -max_len=4096 -timeout=10 tests/agent/arql/fuzz/corpus
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/arql/engine/engine.h"
#include "agent/arql/engine/lexer.h"
#include "agent/arql/engine/parser.h"
#include "core/log.h"

namespace {

using namespace ostrel::agent::arql;  // NOLINT: a fuzz target's one namespace

constexpr size_t kThreadStack = size_t{1} << 20;
constexpr auto kDeadline = std::chrono::milliseconds(100);
constexpr size_t kMaxRows = 100;

void checkOne(std::string_view text) {
  auto tokens = Lex(text, true);
  auto statement = ParseStatement(text);
  if (!statement.ok() && statement.error().Message().empty()) __builtin_trap();
  // The parser lexes the same text: a lexer error must fail the parse too.
  if (!tokens.ok() && statement.ok()) __builtin_trap();
  if (!statement.ok()) return;

  auto [ctx, cancel] = ostrel::core::WithTimeout(ostrel::core::Context::Background(), kDeadline);
  ScopePtr scope = NewScope(BuiltinFunctions(), BuiltinPlugins());
  size_t rows = 0;
  const ostrel::core::Error err = Run(ctx, Statement(*statement), scope, [&](Value row) {
    if (ToJSON(row).empty()) __builtin_trap();
    return ++rows < kMaxRows;
  });
  if (err && err.Message().empty()) __builtin_trap();
  scope->Close();
  cancel();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::log::SetLevel(ostrel::log::Level::kDisabled);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Input {
    std::string_view text;
  } input{std::string_view(reinterpret_cast<const char*>(data), size)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    checkOne(static_cast<Input*>(arg)->text);
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &input) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return 0;
}
