#include "json/encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace ostrel::json {

core::Error UnsupportedValueError(std::string_view what) {
  return core::Error::New("json: unsupported value: " + std::string(what));
}

core::Error UnsupportedTypeError(std::string_view type) {
  return core::Error::New("json: unsupported type: " + std::string(type));
}

core::Error MarshalerError(std::string_view method, std::string_view type, const core::Error& cause) {
  return core::Error::Wrap("json: error calling " + std::string(method) + " for type " + std::string(type) +
                               ": " + cause.Message(),
                           cause);
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// Non-zero when some byte of x equals b / is below n (n <= 128).
constexpr uint64_t hasByte(uint64_t x, uint8_t b) {
  const uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHighBits;
}
constexpr uint64_t hasLess(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighBits; }

constexpr bool plainByte(uint8_t c, bool html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
}

// True when no byte of `s` needs escaping or a UTF-8 check, tested eight bytes at a time; such
// text is copied as it is, everything else goes through the one string writer.
bool plainText(std::string_view s, bool html) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    uint64_t special = (x & kHighBits) | hasLess(x, 0x20) | hasByte(x, '"') | hasByte(x, '\\');
    if (html) special |= hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
    if (special != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (!plainByte(static_cast<uint8_t>(s[i]), html)) return false;
  }
  return true;
}

}  // namespace

void Encoder::writeString(std::string_view s) {
  if (!plainText(s, escapeHTML_)) {
    (void)throughSide([&](std::string& side) {
      core::AppendJSONString(side, s, escapeHTML_);
      return core::Error();
    });
    return;
  }
  char* p = out_.Room(s.size() + 2);
  *p = '"';
  std::memcpy(p + 1, s.data(), s.size());
  p[s.size() + 1] = '"';
  out_.Advance(s.size() + 2);
}

void OutBuffer::grow(size_t n) {
  const size_t cap = std::max(cap_ * 2, len_ + n + 1024);
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (len_ != 0) std::memcpy(bigger.get(), data_.get(), len_);
  data_ = std::move(bigger);
  cap_ = cap;
}

void Encoder::writeInt(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void Encoder::writeUint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void Encoder::writeFloat(double v, int bits) {
  if (!std::isfinite(v)) {
    Fail(UnsupportedValueError(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  // Plain notation for 0 and magnitudes in [1e-6, 1e21), judged at the value's own precision;
  // the shortest digits that read back to the same value either way.
  const double abs = std::fabs(v);
  bool exponent = false;
  if (abs != 0) {
    if (bits == 64) {
      exponent = abs < 1e-6 || abs >= 1e21;
    } else {
      const auto a32 = static_cast<float>(abs);
      exponent = a32 < 1e-6F || a32 >= 1e21F;
    }
  }
  char buf[64];
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const std::to_chars_result res = bits == 32
                                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                                       : std::to_chars(buf, buf + sizeof buf, v, format);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // A negative two-digit exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  put(std::string_view(buf, n));
}

bool Encoder::writeValue(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      put("null");
      return false;
    case core::Value::Kind::kBool:
      return Write(v.AsBool());
    case core::Value::Kind::kInt:
      return Write(v.AsInt());
    case core::Value::Kind::kUint:
      return Write(v.AsUint());
    case core::Value::Kind::kDouble:
      return Write(v.AsDouble());
    case core::Value::Kind::kString:
      return Write(v.AsString());
    case core::Value::Kind::kList:
      return writeList(v.AsList());
    case core::Value::Kind::kMap:
      return writeMap(v.AsMap());
  }
  return false;
}

void Encoder::enterReference(const void* p, const std::string& typeName) {
  if (std::find(refPath_.begin(), refPath_.end(), p) != refPath_.end()) {
    Fail(UnsupportedValueError("encountered a cycle via " + typeName));
  }
  refPath_.push_back(p);
}

void Encoder::leaveReference(const void* p) {
  if (!refPath_.empty() && refPath_.back() == p) refPath_.pop_back();
}

namespace detail {
namespace {

// Buffers that grew beyond this are not kept for the next call.
constexpr size_t kMaxKeptCapacity = 1 << 20;

struct ThreadScratch {
  OutBuffer out;
  std::string side;
  bool inUse = false;
};
thread_local ThreadScratch tScratch;

}  // namespace

ScratchBuffer::ScratchBuffer() : out_(&ownOut_), side_(&ownSide_), borrowed_(!tScratch.inUse) {
  if (borrowed_) {
    tScratch.inUse = true;
    out_ = &tScratch.out;
    side_ = &tScratch.side;
  }
  out_->Clear();
}

ScratchBuffer::~ScratchBuffer() {
  if (!borrowed_) return;
  if (tScratch.out.capacity() > kMaxKeptCapacity) tScratch.out.Release();
  if (tScratch.side.capacity() > kMaxKeptCapacity) std::string().swap(tScratch.side);
  tScratch.inUse = false;
}

}  // namespace detail
}  // namespace ostrel::json
