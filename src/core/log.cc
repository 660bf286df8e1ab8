#include "core/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "core/json_string.h"
#include "core/task.h"
#include "core/timefmt.h"

namespace ostrel::log {
namespace {

class StderrWriter : public Writer {
 public:
  void Write(Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    (void)!::write(2, line.data(), line.size());
  }

 private:
  std::mutex mu_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> outputs =
      std::make_shared<const std::vector<std::shared_ptr<Writer>>>(
          std::vector<std::shared_ptr<Writer>>{std::make_shared<StderrWriter>()});
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> caller{false};
  std::atomic<void (*)()> fatalHook{nullptr};
  std::atomic<decltype(StackSupport::capture)> stackCapture{nullptr};
  std::atomic<decltype(StackSupport::marshal)> stackMarshal{nullptr};
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during process exit
  return *s;
}

std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> currentOutputs() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.outputs;
}

void appendValue(std::string& out, const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull: out += "null"; break;
    case core::Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; break;
    case core::Value::Kind::kInt: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); break;
    case core::Value::Kind::kUint: fmt::format_to(std::back_inserter(out), "{}", v.AsUint()); break;
    case core::Value::Kind::kDouble: fmt::format_to(std::back_inserter(out), "{}", v.AsDouble()); break;
    case core::Value::Kind::kString: core::AppendJSONString(out, v.AsString(), false); break;
    case core::Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case core::Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        core::AppendJSONString(out, k, false);
        out.push_back(':');
        appendValue(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    case Level::kDisabled: return "disabled";
    case Level::kNoLevel: return "";
  }
  return "";
}

std::optional<Level> ParseLevel(std::string_view text) {
  static constexpr Level kNamed[] = {Level::kTrace, Level::kDebug, Level::kInfo,  Level::kWarn,
                                     Level::kError, Level::kFatal, Level::kPanic, Level::kDisabled};
  for (Level l : kNamed) {
    const auto name = LevelName(l);
    if (name.size() == text.size() && strncasecmp(name.data(), text.data(), text.size()) == 0) return l;
  }
  // A number from -128 to 127.
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || v > 1000) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < -128 || v > 127) return std::nullopt;
  return static_cast<Level>(v);
}

void SetOutputs(std::vector<std::shared_ptr<Writer>> outputs) {
  auto next = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(std::move(outputs));
  State& s = state();
  std::lock_guard lock(s.mu);
  s.outputs = std::move(next);
}
std::vector<std::shared_ptr<Writer>> Outputs() { return *currentOutputs(); }
void SetLevel(Level level) { state().level = static_cast<int>(level); }
Level GetLevel() { return static_cast<Level>(state().level.load()); }
void SetCallerEnabled(bool enabled) { state().caller = enabled; }
void SetFatalHook(void (*hook)()) { state().fatalHook = hook; }
void SetStackSupport(StackSupport support) {
  state().stackCapture = support.capture;
  state().stackMarshal = support.marshal;
}

Event::Event(Level level, SourceLocation where)
    : level_(level),
      enabled_(static_cast<int>(level) >= state().level.load(std::memory_order_relaxed) &&
               level != Level::kDisabled && state().level.load(std::memory_order_relaxed) !=
                                                static_cast<int>(Level::kDisabled)),
      where_(where) {
  if (!enabled_) return;
  buf_.reserve(256);
  buf_ += "{\"level\":";
  core::AppendJSONString(buf_, LevelName(level), false);
}

Event::~Event() {
  // A line that was built but never finished is still written: losing it would hide the event.
  if (enabled_ && !sent_ && !std::uncaught_exceptions()) {
    sent_ = true;
    finish(nullptr);
  }
}

void Event::key(std::string_view k) {
  buf_.push_back(',');
  core::AppendJSONString(buf_, k, false);
  buf_.push_back(':');
}

Event& Event::Str(std::string_view k, std::string_view v) {
  if (!enabled_) return *this;
  key(k);
  core::AppendJSONString(buf_, v, false);
  return *this;
}
Event& Event::Int(std::string_view k, int64_t v) {
  if (!enabled_) return *this;
  key(k);
  fmt::format_to(std::back_inserter(buf_), "{}", v);
  return *this;
}
Event& Event::Uint(std::string_view k, uint64_t v) {
  if (!enabled_) return *this;
  key(k);
  fmt::format_to(std::back_inserter(buf_), "{}", v);
  return *this;
}
Event& Event::Bool(std::string_view k, bool v) {
  if (!enabled_) return *this;
  key(k);
  buf_ += v ? "true" : "false";
  return *this;
}
Event& Event::Float(std::string_view k, double v) {
  if (!enabled_) return *this;
  key(k);
  appendValue(buf_, core::Value(v));
  return *this;
}
Event& Event::Strs(std::string_view k, const std::vector<std::string>& values) {
  if (!enabled_) return *this;
  key(k);
  buf_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) buf_.push_back(',');
    core::AppendJSONString(buf_, values[i], false);
  }
  buf_.push_back(']');
  return *this;
}
Event& Event::Any(std::string_view k, const core::Value& v) {
  if (!enabled_) return *this;
  key(k);
  appendValue(buf_, v);
  return *this;
}
Event& Event::RawJSON(std::string_view k, std::string_view json) {
  if (!enabled_) return *this;
  key(k);
  buf_ += json;
  return *this;
}
// Kept out of line so that the capture hook always sees exactly this frame above the caller's.
[[gnu::noinline]] Event& Event::Stack() {
  if (!enabled_) return *this;
  if (auto capture = state().stackCapture.load()) {
    stack_ = capture();
    if (stack_.empty()) stack_.push_back(0);  // still report the logging call itself
  }
  return *this;
}
Event& Event::Err(const core::Error& err) { return AnErr("error", err); }
Event& Event::AnErr(std::string_view k, const core::Error& err) {
  if (!enabled_ || !err) return *this;
  if (!stack_.empty()) {
    if (auto marshal = state().stackMarshal.load()) RawJSON("stack", marshal(where_, stack_));
    stack_.clear();
  }
  return Str(k, err.Message());
}

void Event::Msg(std::string_view message) {
  if (sent_) return;
  sent_ = true;
  if (enabled_) finish(&message);
  if (level_ == Level::kFatal) {
    if (auto hook = state().fatalHook.load()) {
      hook();
    } else {
      std::_Exit(1);
    }
  }
  if (level_ == Level::kPanic) throw core::PanicError(std::string(message));
}

void Event::Send() {
  if (sent_) return;
  sent_ = true;
  if (enabled_) finish(nullptr);
  if (level_ == Level::kFatal) {
    if (auto hook = state().fatalHook.load()) {
      hook();
    } else {
      std::_Exit(1);
    }
  }
  if (level_ == Level::kPanic) throw core::PanicError("");
}

void Event::finish(const std::string_view* message) {
  buf_ += ",\"time\":\"";
  buf_ += core::FormatLogTime(std::chrono::system_clock::now());
  buf_.push_back('"');
  if (state().caller.load(std::memory_order_relaxed)) {
    key("caller");
    core::AppendJSONString(buf_, fmt::format("{}:{}", where_.file_name(), where_.line()), false);
  }
  if (message) {
    key("message");
    core::AppendJSONString(buf_, *message, false);
  }
  buf_ += "}\n";
  // Hold the list for the whole loop: SetOutputs may replace it meanwhile.
  const auto outputs = currentOutputs();
  for (const auto& w : *outputs) w->Write(level_, buf_);
}

class CaptureForTest::Sink : public Writer {
 public:
  void Write(Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

CaptureForTest::CaptureForTest(Level level)
    : sink_(std::make_shared<Sink>()), previous_(Outputs()), previousLevel_(GetLevel()) {
  SetOutputs({sink_});
  SetLevel(level);
}
CaptureForTest::~CaptureForTest() {
  SetOutputs(previous_);
  SetLevel(previousLevel_);
}
std::vector<std::string> CaptureForTest::Lines() const { return sink_->Lines(); }
std::vector<std::string> CaptureForTest::WithMessage(std::string_view message) const {
  std::string needle = ",\"message\":";
  core::AppendJSONString(needle, message, false);
  needle += "}";
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (l.size() >= needle.size() && l.compare(l.size() - needle.size(), needle.size(), needle) == 0) {
      out.push_back(l);
    }
  }
  return out;
}
bool CaptureForTest::Contains(std::string_view fragment) const {
  for (auto& l : Lines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::log
