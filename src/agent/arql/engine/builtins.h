#pragma once
// The engine's built-in functions and plugins, as descriptor tables. docs/query-language.md
// describes what each does.

#include <string_view>
#include <vector>

#include "agent/arql/engine/callable.h"
#include "agent/arql/engine/value.h"

namespace ostrel::agent::arql {

// count, sum, min, max, enumerate.
std::vector<FunctionPtr> AggregateFunctions();
// format, dict, timestamp, split, get, encode, len, if, version.
std::vector<FunctionPtr> ValueFunctions();
// All built-in functions, aggregates first.
std::vector<FunctionPtr> BuiltinFunctions();
// if, flatten, chain, foreach, range, scope.
std::vector<PluginPtr> BuiltinPlugins();

// Go-style formatting of `args` by `format` (%v %s %d %x %X %o %f %e %g %q %t %%, with flags,
// width and precision); used by format().
std::string FormatValues(std::string_view format, const List& args);

}  // namespace ostrel::agent::arql
