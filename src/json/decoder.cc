#include "json/decoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/encoder.h"

namespace ostrel::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t validUTF8(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 >= 0xA0) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The offending byte as it appears in syntax errors: in single quotes, with backslash escapes for
// what is not printable; bytes above 0x7f are shown as the code point of the same number.
std::string quoteChar(uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char kHex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 15]);
      } else if (c >= 0x80 && (c < 0xA0 || c == 0xAD)) {
        s += "\\u00";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 15]);
      } else {
        appendUTF8(s, c);
      }
  }
  s += "'";
  return s;
}

// The parser. With a null target it only checks the text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses the one top-level value and checks that only whitespace follows.
  core::Error Document(core::Value* out) {
    if (!value(out)) return err_;
    skipSpace();
    if (i_ < s_.size()) return syntax(s_[i_], "after top-level value");
    return {};
  }

  bool AtString() {
    skipSpace();
    return i_ < s_.size() && s_[i_] == '"';
  }
  // The top-level value is a string: decode it into `out` and check the rest.
  core::Error TopString(std::string& out) {
    ++i_;
    if (!string(&out)) return err_;
    skipSpace();
    if (i_ < s_.size()) return syntax(s_[i_], "after top-level value");
    return {};
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool fail(core::Error e) {
    err_ = std::move(e);
    return false;
  }
  core::Error syntax(char c, std::string_view context) {
    return core::Error::Make<SyntaxError>(
        "invalid character " + quoteChar(static_cast<uint8_t>(c)) + " " + std::string(context),
        static_cast<int64_t>(i_ + 1));
  }
  bool syntaxFail(std::string_view context) {
    if (i_ >= s_.size()) return eof();
    return fail(syntax(s_[i_], context));
  }
  bool eof() {
    return fail(
        core::Error::Make<SyntaxError>("unexpected end of JSON input", static_cast<int64_t>(s_.size())));
  }

  // One container being parsed. With a null target nothing is kept.
  struct Frame {
    bool object = false;
    core::Value::List list;
    core::Value::Map map;
    std::string key;  // the member whose value is being parsed
  };

  // Containers are parsed with an explicit stack rather than by recursion, so that the nesting
  // allowed (kMaxDecodeDepth) needs no more thread stack than a flat text: a 1 MB thread stack
  // must hold any input.
  bool value(core::Value* out) {
    const bool keep = out != nullptr;
    std::vector<Frame> stack;
    core::Value done;  // the value just completed
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return eof();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<size_t>(kMaxDecodeDepth)) {
          return fail(core::Error::Make<SyntaxError>("exceeded max depth", static_cast<int64_t>(i_ + 1)));
        }
        ++i_;
        stack.emplace_back().object = c == '{';
        skipSpace();
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          done = closeFrame(stack, keep);
        } else if (c == '[' || memberKey(stack.back(), keep)) {
          continue;  // the first element or member value
        } else {
          return false;
        }
      } else if (!scalar(keep ? &done : nullptr)) {
        return false;
      }
      // Hand the completed value to its container; a container that ends is itself completed.
      for (;;) {
        if (stack.empty()) {
          if (keep) *out = std::move(done);
          return true;
        }
        Frame& f = stack.back();
        if (keep) {
          // A repeated key keeps its last value.
          if (f.object) {
            f.map.insert_or_assign(std::move(f.key), std::move(done));
          } else {
            f.list.push_back(std::move(done));
          }
        }
        skipSpace();
        if (i_ >= s_.size()) return eof();
        if (s_[i_] == ',') {
          ++i_;
          if (f.object && !memberKey(f, keep)) return false;
          break;
        }
        if (s_[i_] == (f.object ? '}' : ']')) {
          ++i_;
          done = closeFrame(stack, keep);
          continue;
        }
        return syntaxFail(f.object ? "after object key:value pair" : "after array element");
      }
    }
  }

  core::Value closeFrame(std::vector<Frame>& stack, bool keep) {
    core::Value v;
    if (keep)
      v = stack.back().object ? core::Value(std::move(stack.back().map))
                              : core::Value(std::move(stack.back().list));
    stack.pop_back();
    return v;
  }

  // An object member's key and its colon; the member's value comes next.
  bool memberKey(Frame& f, bool keep) {
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] != '"') return syntaxFail("looking for beginning of object key string");
    ++i_;
    f.key.clear();
    if (!string(keep ? &f.key : nullptr)) return false;
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] != ':') return syntaxFail("after object key");
    ++i_;
    return true;
  }

  // A value that is not a container, at s_[i_].
  bool scalar(core::Value* out) {
    switch (s_[i_]) {
      case '"': {
        ++i_;
        if (out == nullptr) return string(nullptr);
        std::string str;
        if (!string(&str)) return false;
        *out = core::Value(std::move(str));
        return true;
      }
      case 't':
        return literal("true", out, core::Value(true));
      case 'f':
        return literal("false", out, core::Value(false));
      case 'n':
        return literal("null", out, core::Value());
      default:
        if (s_[i_] == '-' || isDigit(s_[i_])) return number(out);
        return syntaxFail("looking for beginning of value");
    }
  }

  bool literal(std::string_view word, core::Value* out, core::Value v) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != word[k]) {
        return fail(syntax(s_[i_], "in literal " + std::string(word) + " (expecting " +
                                       quoteChar(static_cast<uint8_t>(word[k])) + ")"));
      }
    }
    if (out != nullptr) *out = std::move(v);
    return true;
  }

  bool number(core::Value* out) {
    const size_t start = i_;
    bool integer = true;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return syntaxFail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return syntaxFail("after decimal point in numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return syntaxFail("in exponent of numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (out == nullptr) return true;
    const std::string_view lit = s_.substr(start, i_ - start);
    const char* b = lit.data();
    const char* e = lit.data() + lit.size();
    if (integer) {
      int64_t iv = 0;
      if (auto r = std::from_chars(b, e, iv); r.ec == std::errc() && r.ptr == e) {
        *out = core::Value(iv);
        return true;
      }
      uint64_t uv = 0;
      if (auto r = std::from_chars(b, e, uv); r.ec == std::errc() && r.ptr == e) {
        *out = core::Value(uv);
        return true;
      }
    }
    double dv = 0;
    auto r = std::from_chars(b, e, dv);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest representable value; only overflow is an error.
      dv = std::strtod(std::string(lit).c_str(), nullptr);
      if (std::isinf(dv)) return fail(UnmarshalTypeError("number " + std::string(lit), "float64"));
    }
    *out = core::Value(dv);
    return true;
  }

  // After the opening quote. With a null target only checks.
  bool string(std::string* out) {
    size_t run = i_;  // start of bytes copied unchanged
    auto flush = [&] {
      if (out != nullptr) out->append(s_.data() + run, i_ - run);
    };
    while (true) {
      if (i_ >= s_.size()) return eof();
      const auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        flush();
        ++i_;
        return true;
      }
      if (c < 0x20) return syntaxFail("in string literal");
      if (c == '\\') {
        flush();
        ++i_;
        if (i_ >= s_.size()) return eof();
        const char e = s_[i_];
        char plain = 0;
        switch (e) {
          case '"':
            plain = '"';
            break;
          case '\\':
            plain = '\\';
            break;
          case '/':
            plain = '/';
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          case 'u':
            break;
          default:
            return syntaxFail("in string escape code");
        }
        if (e != 'u') {
          if (out != nullptr) out->push_back(plain);
          run = ++i_;
          continue;
        }
        ++i_;
        uint32_t r = 0;
        if (!hex4(r)) return false;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is one code point; anything else
          // is an unpaired surrogate.
          uint32_t low = 0;
          if (r < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            const size_t save = i_;
            i_ += 2;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = save;
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        }
        if (out != nullptr) appendUTF8(*out, r);
        run = i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const size_t n = validUTF8(s_, i_);
      if (n == 0) {
        flush();
        if (out != nullptr) out->append(kReplacement);
        run = ++i_;
        continue;
      }
      i_ += n;
    }
  }

  bool hex4(uint32_t& r) {
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      const char h = s_[i_];
      if (!isHex(h)) return syntaxFail("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<uint32_t>(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  core::Error err_;
};

std::string_view kindOfText(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isSpace(data[i])) ++i;
  switch (i < data.size() ? data[i] : '\0') {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace

core::Error UnmarshalTypeError(std::string_view what, std::string_view type) {
  return core::Error::New("json: cannot unmarshal " + std::string(what) + " into value of type " +
                          std::string(type));
}

core::Error Valid(std::string_view data) { return Parser(data).Document(nullptr); }

core::Error Decode(std::string_view data, core::Value& out) {
  core::Value v;
  if (core::Error err = Parser(data).Document(&v)) return err;
  out = std::move(v);
  return {};
}

core::Error Decode(std::string_view data, std::string& out) {
  Parser p(data);
  if (p.AtString()) {
    std::string s;
    if (core::Error err = p.TopString(s)) return err;
    out = std::move(s);
    return {};
  }
  if (core::Error err = p.Document(nullptr)) return err;
  const std::string_view kind = kindOfText(data);
  if (kind == "null") return {};
  return UnmarshalTypeError(kind, "string");
}

core::Error Compact(std::string& out, std::string_view src, bool escapeHTML) {
  if (core::Error err = Valid(src)) return err;
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + src.size());
  bool inString = false;
  for (size_t i = 0; i < src.size(); ++i) {
    const auto c = static_cast<uint8_t>(src[i]);
    if (!inString) {
      if (isSpace(static_cast<char>(c))) continue;
      if (c == '"') inString = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\') {
      out.push_back('\\');
      out.push_back(src[++i]);
      continue;
    }
    if (c == '"') inString = false;
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    if (c == 0xE2 && i + 2 < src.size() && static_cast<uint8_t>(src[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(src[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<uint8_t>(src[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return {};
}

}  // namespace ostrel::json
