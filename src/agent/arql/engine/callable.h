#pragma once
// What a query can call: functions (one value per call) and plugins (a stream of rows). Both are
// described by their information (name, description, declared arguments, version) and are handed
// to a scope in explicit descriptor tables (see scope.h); nothing registers itself.
//
// Arguments arrive as an ordered dictionary from argument name to value, in the order the query
// wrote them, still deferred: an expression is a lazy value evaluated on first use, a sub-query in
// braces a stored query, a "[ ... ]" list a lazy value of a list. Use ArgParser (args.h) to fill a
// declared argument record from it.
//
// Thread-safety: implementations must allow concurrent calls (queries run side by side).

#include <memory>
#include <string>
#include <vector>

#include "agent/arql/engine/rows.h"
#include "agent/arql/engine/value.h"
#include "core/context.h"

namespace ostrel::agent::arql {

struct ArgInfo {
  std::string Name;
  std::string Type;  // as ArgParser names it: "string", "int64", "list of strings", "dict", ...
  bool Required = false;
  std::string Doc;
};

struct FunctionInfo {
  std::string Name;
  std::string Doc;
  std::vector<ArgInfo> Args;
  // An aggregate keeps running state per call site and per GROUP BY group (count, sum, ...).
  bool Aggregate = false;
  int Version = 1;
};

struct PluginInfo {
  std::string Name;
  std::string Doc;
  std::vector<ArgInfo> Args;
  int Version = 1;
  // Rows the plugin may produce ahead of its reader. Only for plugins whose rows cause nothing
  // (listings, counters): handing each row over in person costs two thread switches, and reading
  // ahead of a LIMIT is harmless there. A plugin that acts (runs, kills) keeps 0.
  size_t RowBuffer = 0;
};

struct FunctionCall {
  const core::Context& ctx;
  const ScopePtr& scope;
  const Dict& args;
  // Identifies the call in the query text: the key of an aggregate's running state.
  const void* site;
};

class Function {
 public:
  virtual ~Function() = default;
  virtual const FunctionInfo& Info() const = 0;
  // Errors are the function's own to report (logged); a call that cannot be made returns NULL.
  virtual Value Call(const FunctionCall& call) const = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual const PluginInfo& Info() const = 0;
  // Starts the call on its own task (RowStream::Start) and returns its rows. Failures are rows.
  virtual RowStreamPtr Call(const core::Context& ctx, const ScopePtr& scope, const Dict& args) const = 0;
};

using FunctionPtr = std::shared_ptr<const Function>;
using PluginPtr = std::shared_ptr<const Plugin>;

}  // namespace ostrel::agent::arql
