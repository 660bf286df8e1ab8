#pragma once
// The process-wide structured logger. One JSON object per line:
//   {"level":"info",<fields in call order>,"time":"2024-03-05T08:09:10.25Z","caller":"f.cc:12","message":"..."}
// "caller" appears only while caller reporting is on (the agent turns it on at debug and trace).
//
//   log::Info().Str("FilePath", path).Int("status_code", 200).Err(err).Msg("Batch sent");
//
// Lines below the global level are dropped before any formatting. Fatal() ends the process with
// status 1 after writing; Panic() throws core::PanicError with the message after writing, for the
// task's fault handler.
//
// Thread-safety: logging, SetLevel and SetOutputs are safe from any thread; the output list may be
// replaced while other threads log. Each Writer must itself be safe for concurrent Write calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace ostrel::log {

// Where a log call was written. Our own type: the standard one is missing from the Clang 14 that
// our static analysis runs, while these builtins exist in both compilers.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation{file, line, function};
  }
  const char* file_name() const { return file; }
  int line() const { return lineNumber; }
  const char* function_name() const { return function; }

  const char* file = "";
  int lineNumber = 0;
  const char* function = "";
};

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic", "" (no level), "disabled".
std::string_view LevelName(Level level);
// A level name in any letter case, or a number from -128 to 127.
std::optional<Level> ParseLevel(std::string_view text);

// An output. `line` is one complete JSON object followed by "\n".
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(Level level, std::string_view line) = 0;
};

// Replaces the whole output list (the default is standard error).
void SetOutputs(std::vector<std::shared_ptr<Writer>> outputs);
std::vector<std::shared_ptr<Writer>> Outputs();
void SetLevel(Level level);
Level GetLevel();
void SetCallerEnabled(bool enabled);
// What Fatal() runs after writing; the default ends the process with status 1. For tests.
void SetFatalHook(void (*hook)());

// How Event::Stack() records the call stack and how Err/AnErr turn it into the "stack" field.
// `capture` runs inside Stack() and returns the return addresses of Stack()'s callers, innermost
// first; `marshal` turns them and the logging call's location into the field's JSON text. Both
// unset (the default): Stack() adds nothing.
struct StackSupport {
  std::vector<uintptr_t> (*capture)() = nullptr;
  std::string (*marshal)(const SourceLocation& where, const std::vector<uintptr_t>& frames) = nullptr;
};
void SetStackSupport(StackSupport support);

// One log line being built. Disabled events ignore every call.
class Event {
 public:
  Event(Level level, SourceLocation where);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&&) = delete;
  ~Event();

  bool Enabled() const { return enabled_; }
  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Bool(std::string_view key, bool value);
  Event& Float(std::string_view key, double value);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);
  Event& Any(std::string_view key, const core::Value& value);
  // A field whose value is already JSON text.
  Event& RawJSON(std::string_view key, std::string_view json);
  // Records the stack at this call; the next Err/AnErr with an error adds it as "stack" first.
  Event& Stack();
  // The error's message under "error"; nothing for an empty error.
  Event& Err(const core::Error& err);
  Event& AnErr(std::string_view key, const core::Error& err);

  // Writes the line with "message"; Fatal/Panic then act.
  void Msg(std::string_view message);
  // Writes the line without "message".
  void Send();

 private:
  void key(std::string_view k);
  void finish(const std::string_view* message);

  Level level_;
  bool enabled_;
  SourceLocation where_;
  std::string buf_;
  std::vector<uintptr_t> stack_;
  bool sent_ = false;
};

inline Event Trace(SourceLocation w = SourceLocation::current()) { return {Level::kTrace, w}; }
inline Event Debug(SourceLocation w = SourceLocation::current()) { return {Level::kDebug, w}; }
inline Event Info(SourceLocation w = SourceLocation::current()) { return {Level::kInfo, w}; }
inline Event Warn(SourceLocation w = SourceLocation::current()) { return {Level::kWarn, w}; }
inline Event Error(SourceLocation w = SourceLocation::current()) { return {Level::kError, w}; }
inline Event Fatal(SourceLocation w = SourceLocation::current()) { return {Level::kFatal, w}; }
inline Event Panic(SourceLocation w = SourceLocation::current()) { return {Level::kPanic, w}; }
inline Event WithLevel(Level l, SourceLocation w = SourceLocation::current()) { return {l, w}; }

// Captures every line for the lifetime of the object (tests). Restores the previous outputs and
// level on destruction.
class CaptureForTest {
 public:
  explicit CaptureForTest(Level level = Level::kTrace);
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  // Complete lines without their newline.
  std::vector<std::string> Lines() const;
  // Lines whose "message" equals `message`.
  std::vector<std::string> WithMessage(std::string_view message) const;
  bool Contains(std::string_view fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<Writer>> previous_;
  Level previousLevel_;
};

}  // namespace ostrel::log
