#pragma once
// Error values: a message, an optional wrapped cause and an optional numeric code (a platform
// status, an HTTP status). An empty Error means success. Errors are immutable and cheap to copy
// (one shared pointer), so sentinels are plain constants compared by identity through the chain.
//
// Header-only on purpose: the platform layer uses it and links nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::core {

class Error;

// The shared, immutable body of an error. Derive from it to carry typed data (see As<T>) or to
// take part in Is() beyond identity (override Matches).
class ErrorData {
 public:
  ErrorData(std::string message, std::shared_ptr<const ErrorData> cause, std::optional<int64_t> code)
      : message_(std::move(message)), cause_(std::move(cause)), code_(code) {}
  virtual ~ErrorData() = default;

  const std::string& Message() const { return message_; }
  const std::shared_ptr<const ErrorData>& Cause() const { return cause_; }
  const std::optional<int64_t>& Code() const { return code_; }

  // Extra equivalence for Is(): called for each link of the chain with the target's body.
  virtual bool Matches(const ErrorData& /*target*/) const { return false; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorData> cause_;
  std::optional<int64_t> code_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with a fixed message.
  static Error New(std::string message) {
    return Error(std::make_shared<const ErrorData>(std::move(message), nullptr, std::nullopt));
  }
  // A new error carrying a code (for example a platform status) and no cause.
  static Error WithCode(std::string message, int64_t code) {
    return Error(std::make_shared<const ErrorData>(std::move(message), nullptr, code));
  }
  // An error whose full message is `message` and which keeps `cause` for Is()/As(): the %w form.
  // Callers compose the message themselves, e.g. Wrap("StartTraceW failed; " + err.Message(), err).
  static Error Wrap(std::string message, const Error& cause) {
    return Error(std::make_shared<const ErrorData>(std::move(message), cause.data_, std::nullopt));
  }
  // Builds an error from a derived body type.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return data_ != nullptr; }
  bool Ok() const { return data_ == nullptr; }

  // The full text; empty for success.
  const std::string& Message() const {
    static const std::string kEmpty;
    return data_ ? data_->Message() : kEmpty;
  }
  Error Unwrap() const { return data_ ? Error(data_->Cause()) : Error(); }
  // The first code found along the chain.
  std::optional<int64_t> Code() const {
    for (const ErrorData* d = data_.get(); d; d = d->Cause().get()) {
      if (d->Code()) return d->Code();
    }
    return std::nullopt;
  }
  const std::shared_ptr<const ErrorData>& Data() const { return data_; }

  // Identity: the same error value (not equal text).
  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}
  std::shared_ptr<const ErrorData> data_;
};

// True when `target` is `err` or any error it wraps, by identity or through ErrorData::Matches.
inline bool Is(const Error& err, const Error& target) {
  const ErrorData* t = target.Data().get();
  if (!t) return !err;
  for (const ErrorData* d = err.Data().get(); d; d = d->Cause().get()) {
    if (d == t || d->Matches(*t)) return true;
  }
  return false;
}

// The first body of type T along the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const ErrorData* d = err.Data().get(); d; d = d->Cause().get()) {
    if (auto* t = dynamic_cast<const T*>(d)) return t;
  }
  return nullptr;
}

// Go's %q: the text in double quotes with backslash escapes for quotes, backslashes and
// non-printable bytes.
inline std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ostrel::core
