#pragma once
// The parser: one query text to one statement. Safe from any thread.

#include <memory>
#include <string_view>

#include "agent/arql/engine/ast.h"
#include "core/result.h"

namespace ostrel::agent::arql {

// Parses exactly one statement; tokens left over are an error. Errors read
// "<line>:<column>: <reason>", for example `1:15: unexpected "WHERE", expected FROM`.
[[nodiscard]] core::Result<std::shared_ptr<const ast::Statement>> ParseStatement(std::string_view text);

}  // namespace ostrel::agent::arql
