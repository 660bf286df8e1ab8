#pragma once
// Helpers that make a function or plugin from a declared argument record and a body, so that adding
// one is a few lines in a descriptor table:
//
//   struct RangeArgs { int64_t Start = 0; int64_t End = 0; int64_t Step = 1; };
//   auto range = MakePlugin<RangeArgs>("range", "Iterates over a range.",
//       ArgParser<RangeArgs>().Optional("start", &RangeArgs::Start, "First value.")...,
//       [](const PluginCall& call, const core::Error& argsErr, RangeArgs& args, RowSender& out) {...});
//
// A function whose arguments do not parse logs the error at debug level and yields NULL. A plugin
// body always runs (on its own task) and receives the parse error, so that it can report it as a
// row of its own shape.
//
// Thread-safety: the made callables are immutable; calls may run concurrently.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/arql/engine/args.h"
#include "agent/arql/engine/callable.h"
#include "agent/arql/engine/scope.h"
#include "core/log.h"

namespace ostrel::agent::arql {

struct PluginCall {
  const core::Context& ctx;
  const ScopePtr& scope;
  const Dict& args;
};

template <class Record>
class TypedFunction : public Function {
 public:
  using Body = std::function<Value(const FunctionCall& call, Record& args)>;

  TypedFunction(FunctionInfo info, ArgParser<Record> parser, Body body)
      : info_(std::move(info)), parser_(std::move(parser)), body_(std::move(body)) {
    info_.Args = parser_.Describe();
  }

  const FunctionInfo& Info() const override { return info_; }
  Value Call(const FunctionCall& call) const override {
    Record args{};
    if (core::Error err = parser_.Parse(call.ctx, call.args, args)) {
      log::Debug().Str("function", info_.Name).Err(err).Msg("Invalid arguments to query function");
      return Value();
    }
    return body_(call, args);
  }

 private:
  FunctionInfo info_;
  ArgParser<Record> parser_;
  Body body_;
};

template <class Record>
class TypedPlugin : public Plugin {
 public:
  using Body =
      std::function<void(const PluginCall& call, const core::Error& argsErr, Record& args, RowSender& out)>;

  TypedPlugin(PluginInfo info, ArgParser<Record> parser, Body body)
      : info_(std::move(info)), parser_(std::move(parser)), body_(std::move(body)) {
    info_.Args = parser_.Describe();
  }

  const PluginInfo& Info() const override { return info_; }
  const ArgParser<Record>& Parser() const { return parser_; }

  RowStreamPtr Call(const core::Context& ctx, const ScopePtr& scope, const Dict& args) const override {
    // The task owns copies: the caller's arguments and scope may go before the rows end.
    return RowStream::Start(
        ctx,
        [this, scope, args](const core::Context& ctx, RowSender& out) {
          Record record{};
          core::Error err = parser_.Parse(ctx, args, record);
          body_(PluginCall{ctx, scope, args}, err, record, out);
        },
        info_.RowBuffer);
  }

 private:
  PluginInfo info_;
  ArgParser<Record> parser_;
  Body body_;
};

template <class Record>
FunctionPtr MakeFunction(std::string name, std::string doc, ArgParser<Record> parser,
                         typename TypedFunction<Record>::Body body, bool aggregate = false, int version = 1) {
  FunctionInfo info{std::move(name), std::move(doc), {}, aggregate, version};
  return std::make_shared<TypedFunction<Record>>(std::move(info), std::move(parser), std::move(body));
}

// A plugin whose rows cause nothing; see PluginInfo::RowBuffer.
inline constexpr size_t kSideEffectFreeRowBuffer = 64;

template <class Record>
PluginPtr MakePlugin(std::string name, std::string doc, ArgParser<Record> parser,
                     typename TypedPlugin<Record>::Body body, int version = 1, size_t rowBuffer = 0) {
  PluginInfo info{std::move(name), std::move(doc), {}, version, rowBuffer};
  return std::make_shared<TypedPlugin<Record>>(std::move(info), std::move(parser), std::move(body));
}

}  // namespace ostrel::agent::arql
