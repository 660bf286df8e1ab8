// libFuzzer target for the query parser: any byte string must give a statement or an error with a
// position, never a crash, a hang or unbounded recursion.
//   arql_parser_fuzz -max_len=4096 tests/agent/arql/fuzz/corpus
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/arql/engine/lexer.h"
#include "agent/arql/engine/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = ostrel::agent::arql::Lex(text, true);
  auto statement = ostrel::agent::arql::ParseStatement(text);
  if (!statement.ok() && statement.error().Message().empty()) __builtin_trap();
  // The parser lexes the same text: a lexer error must fail the parse too.
  if (!tokens.ok() && statement.ok()) __builtin_trap();
  return 0;
}
