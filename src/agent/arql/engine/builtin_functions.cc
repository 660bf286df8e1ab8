// Value functions: format, dict, timestamp, split, get, encode, len, if, version.
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "agent/arql/engine/builtins.h"
#include "agent/arql/engine/ops.h"
#include "agent/arql/engine/typed.h"
#include "core/timefmt.h"

namespace ostrel::agent::arql {
namespace {

struct FormatArgs {
  std::string Format;
  std::optional<Value> Args;
};
struct DictArgs {
  Dict Rest;
};
struct TimestampArgs {
  Value Epoch;
};
struct SplitArgs {
  std::string String;
  std::optional<std::string> Sep;
  std::optional<std::string> SepString;
};
struct GetArgs {
  std::optional<Value> Item;
  std::optional<std::string> Member;
  std::optional<Value> Field;
  std::optional<Value> Default;
};
struct EncodeArgs {
  std::string String;
  std::string Type = "hex";
};
struct LenArgs {
  Value List;
};
struct IfArgs {
  Value Condition;
  std::optional<LazyArg> Then;
  std::optional<LazyArg> Else;
};
struct VersionArgs {
  std::optional<std::string> Function;
  std::optional<std::string> Plugin;
};

Value timestamp(const Value& epoch) {
  double seconds = 0;
  if (epoch.IsNumber()) {
    seconds = epoch.ToDouble();
  } else if (epoch.IsString()) {
    if (argconv::Convert(core::Context(), epoch, seconds)) return Value();
  } else {
    return Value();
  }
  // Beyond about 292 years from 1970 the nanosecond clock overflows.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9) return Value();
  const auto ns = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
  return Value(
      core::FormatEventTime(core::SystemTime(std::chrono::duration_cast<core::SystemTime::duration>(ns))));
}

List splitLiteral(const std::string& s, const std::string& sep) {
  List out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

List splitRegex(const std::string& s, const RE2& re) {
  List out;
  size_t start = 0;  // start of the current piece
  size_t from = 0;   // where to look for the next separator
  re2::StringPiece match;
  while (from <= s.size() && re.Match(s, from, s.size(), RE2::UNANCHORED, &match, 1)) {
    const auto at = static_cast<size_t>(match.data() - s.data());
    if (match.empty()) {
      // An empty separator match splits between characters; never at the very start or end.
      if (at >= s.size()) break;
      if (at == start) {
        from = at + 1;
        continue;
      }
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + match.size();
    from = match.empty() ? start + 1 : start;
  }
  out.emplace_back(s.substr(start));
  return out;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {kB64[(n >> 18) & 63], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out += {kB64[(n >> 18) & 63], kB64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kB64[(n >> 18) & 63], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out;
}

std::string hex(const std::string& in) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// One step of get(): a dictionary member, or a list element by position.
Value step(const core::Context& ctx, const Value& from, const Value& key) {
  Value v = Materialize(ctx, from);
  if (v.IsDict() && key.IsString()) {
    const Value* m = v.AsDict().Find(key.AsString());
    return m ? Materialize(ctx, *m) : Value();
  }
  if (v.IsList()) {
    int64_t i = 0;
    if (argconv::Convert(ctx, key, i)) return Value();
    const auto size = static_cast<int64_t>(v.AsList().size());
    if (i < 0) i += size;
    return i >= 0 && i < size ? v.AsList()[static_cast<size_t>(i)] : Value();
  }
  return Value();
}

Value get(const FunctionCall& call, GetArgs& args) {
  Value v;
  std::vector<std::string> path;
  if (args.Member) {
    for (const auto& part : splitLiteral(*args.Member, ".")) path.push_back(part.AsString());
  }
  size_t first = 0;
  if (args.Item) {
    v = *args.Item;
  } else if (!path.empty()) {
    // Without an item the path starts at a name of the scope.
    auto binding = call.scope->Lookup(path[0]);
    v = binding && !binding->definition ? Materialize(call.ctx, binding->value) : Value();
    first = 1;
  } else {
    v = Value(call.scope->Visible());
  }
  for (size_t i = first; i < path.size(); ++i) v = step(call.ctx, v, Value(path[i]));
  if (args.Field) v = step(call.ctx, v, *args.Field);
  if (v.IsNull() && args.Default) return *args.Default;
  return v;
}

}  // namespace

std::vector<FunctionPtr> ValueFunctions() {
  return {
      MakeFunction<FormatArgs>(
          "format", "Formats items by a format string.",
          ArgParser<FormatArgs>()
              .Required("format", &FormatArgs::Format,
                        "A format string with %v, %s, %d, %x, %f, %q ... verbs.")
              .Optional("args", &FormatArgs::Args, "The items to format: a list, or one item."),
          [](const FunctionCall&, FormatArgs& args) {
            List items;
            if (args.Args) items = args.Args->IsList() ? args.Args->AsList() : List{*args.Args};
            return Value(FormatValues(args.Format, items));
          }),
      MakeFunction<DictArgs>("dict", "Builds a dictionary from keyword arguments.",
                             ArgParser<DictArgs>().Rest(&DictArgs::Rest),
                             [](const FunctionCall& call, DictArgs& args) {
                               Dict out;
                               for (const auto& [k, v] : args.Rest.Items())
                                 out.Set(k, Materialize(call.ctx, v));
                               return Value(std::move(out));
                             }),
      MakeFunction<TimestampArgs>(
          "timestamp", "Converts seconds since the epoch into a string.",
          ArgParser<TimestampArgs>().Required("epoch", &TimestampArgs::Epoch,
                                              "Seconds since 1970-01-01 UTC (fractions allowed)."),
          [](const FunctionCall&, TimestampArgs& args) { return timestamp(args.Epoch); }),
      MakeFunction<SplitArgs>(
          "split", "Splits a string by a regular expression or separator.",
          ArgParser<SplitArgs>()
              .Required("string", &SplitArgs::String, "The string to split.")
              .Optional("sep", &SplitArgs::Sep, "A regular expression matching the separators.")
              .Optional("sep_string", &SplitArgs::SepString, "A literal separator."),
          [](const FunctionCall& call, SplitArgs& args) -> Value {
            if (args.SepString) return Value(splitLiteral(args.String, *args.SepString));
            if (!args.Sep) return Value(splitLiteral(args.String, ","));
            auto re = call.scope->Regex(*args.Sep);
            if (!re) {
              log::Debug().Str("pattern", *args.Sep).Msg("Invalid regular expression in query");
              return Value();
            }
            return Value(splitRegex(args.String, *re));
          }),
      MakeFunction<GetArgs>(
          "get", "Gets a member of an item.",
          ArgParser<GetArgs>()
              .Optional("item", &GetArgs::Item, "The item; the scope when absent.")
              .Optional("member", &GetArgs::Member, "A dotted path of members, as a.b.0.")
              .Optional("field", &GetArgs::Field, "One member name or list position.")
              .Optional("default", &GetArgs::Default, "The value when there is no such member."),
          get),
      MakeFunction<EncodeArgs>(
          "encode", "Encodes a string as hex or base64.",
          ArgParser<EncodeArgs>()
              .Required("string", &EncodeArgs::String, "The string to encode.")
              .Optional("type", &EncodeArgs::Type, "\"hex\" (the default) or \"base64\"."),
          [](const FunctionCall&, EncodeArgs& args) -> Value {
            if (args.Type == "hex") return Value(hex(args.String));
            if (args.Type == "base64") return Value(base64(args.String));
            log::Debug().Str("type", args.Type).Msg("Unknown encoding in query");
            return Value();
          }),
      MakeFunction<LenArgs>(
          "len", "Length of an object.",
          ArgParser<LenArgs>().Required("list", &LenArgs::List, "A list, dictionary or string (bytes)."),
          [](const FunctionCall&, LenArgs& args) -> Value {
            const Value& v = args.List;
            if (v.IsList()) return Value(static_cast<int64_t>(v.AsList().size()));
            if (v.IsDict()) return Value(static_cast<int64_t>(v.AsDict().Size()));
            if (v.IsString()) return Value(static_cast<int64_t>(v.AsString().size()));
            if (v.IsNull()) return Value(0);
            return Value();
          }),
      MakeFunction<IfArgs>(
          "if", "The \"then\" or the \"else\" value by a condition.",
          ArgParser<IfArgs>()
              .Required("condition", &IfArgs::Condition, "The condition.")
              .Optional("then", &IfArgs::Then, "Evaluated and returned when the condition holds.")
              .Optional("else", &IfArgs::Else, "Evaluated and returned otherwise."),
          [](const FunctionCall& call, IfArgs& args) -> Value {
            const auto& branch = Truthy(args.Condition) ? args.Then : args.Else;
            return branch ? branch->Evaluate(call.ctx) : Value();
          }),
      MakeFunction<VersionArgs>("version", "Version of a plugin or function.",
                                ArgParser<VersionArgs>()
                                    .Optional("function", &VersionArgs::Function, "A function name.")
                                    .Optional("plugin", &VersionArgs::Plugin, "A plugin name."),
                                [](const FunctionCall& call, VersionArgs& args) -> Value {
                                  const Registry& r = call.scope->Callables();
                                  if (args.Function) {
                                    const Function* f = r.FindFunction(*args.Function);
                                    return f ? Value(f->Info().Version) : Value();
                                  }
                                  if (args.Plugin) {
                                    const Plugin* p = r.FindPlugin(*args.Plugin);
                                    return p ? Value(p->Info().Version) : Value();
                                  }
                                  return Value();
                                }),
  };
}

std::vector<FunctionPtr> BuiltinFunctions() {
  std::vector<FunctionPtr> out = AggregateFunctions();
  for (auto& f : ValueFunctions()) out.push_back(std::move(f));
  return out;
}

}  // namespace ostrel::agent::arql
