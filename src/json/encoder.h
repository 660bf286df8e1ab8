#pragma once
// The encoder: writes one C++ value as JSON into a caller's buffer. Use the entry points of
// json/json.h; this header holds the machinery they and the record layouts share.
//
// Encoding failures (a non-finite float, a failing own form, an unsupported kind, a reference
// cycle) abandon the whole value and come back as core::Error. A value nested deeper than
// kMaxEncodeDepth is a fault rather than a failure: NestingFault is thrown, because writing it
// would risk the stack, and callers that can drop the offending part (the event record drops its
// properties) catch it.
//
// Thread-safety: an Encoder belongs to one thread; record layouts are constant and shared.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_string.h"
#include "core/result.h"
#include "core/value.h"
#include "json/layout.h"
#include "json/traits.h"

namespace ostrel::json {

// Records, lists and maps nested deeper than this cannot be written.
inline constexpr int kMaxEncodeDepth = 10000;
// References nested deeper than this are checked for cycles.
inline constexpr int kCycleCheckDepth = 1000;

class NestingFault : public std::runtime_error {
 public:
  NestingFault() : std::runtime_error("json: value nested deeper than 10000 levels") {}
};

// The error texts of the codec.
core::Error UnsupportedValueError(std::string_view what);  // "json: unsupported value: " + what
core::Error UnsupportedTypeError(std::string_view type);   // "json: unsupported type: " + type
core::Error MarshalerError(std::string_view method, std::string_view type, const core::Error& cause);

// Checks `src` as one JSON value and appends it without insignificant whitespace; with
// `escapeHTML`, "<", ">" and "&" inside strings become \u003c \u003e \u0026, and U+2028/U+2029
// are always escaped. Defined with the decoder.
[[nodiscard]] core::Error Compact(std::string& out, std::string_view src, bool escapeHTML);

namespace detail {
// Carries an encoding failure from deep inside a value to the entry point.
struct EncodeFailure {
  core::Error err;
};
}  // namespace detail

template <class T>
std::string TypeName() {
  if constexpr (IsRecord<T>) {
    return std::string(Record<T>::kName);
  } else if constexpr (HasJSONTypeName<T>) {
    return std::string(T::kJSONTypeName);
  } else if constexpr (IsPointer<T>) {
    std::string name = "*";
    name += TypeName<typename PointerTraits<T>::Pointee>();
    return name;
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return "complex128";
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    return "complex64";
  } else {
    return "value";
  }
}

// Growable output bytes that are never zero-filled: the encoder writes straight into the room
// beyond the written part.
class OutBuffer {
 public:
  char* Room(size_t n) {
    if (cap_ - len_ < n) grow(n);
    return data_.get() + len_;
  }
  void Advance(size_t n) { len_ += n; }
  void Truncate(size_t n) { len_ = n; }
  void Clear() { len_ = 0; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  const char* data() const { return data_.get(); }
  std::string_view view() const { return {data_.get(), len_}; }
  // Frees the storage.
  void Release() {
    data_.reset();
    len_ = cap_ = 0;
  }

 private:
  void grow(size_t n);
  std::unique_ptr<char[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

class Encoder {
 public:
  // Appends to `out`. `side` is a work string for the writers that append to a std::string (the
  // string escaper, own forms); its contents are replaced freely.
  Encoder(OutBuffer& out, std::string& side, bool escapeHTML)
      : out_(out), side_(side), escapeHTML_(escapeHTML) {}

  // Writes `v` and returns whether it was non-empty by the emptiness rule. Throws
  // detail::EncodeFailure (caught by the entry points) and NestingFault.
  template <class T>
  bool Write(const T& v);

  // Emptiness of a value whose emptiness needs no walk (see kShallowEmptiness).
  template <class T>
  static bool IsEmpty(const T& v);

  // Writes the members of record type T into the object being written. `first` is true while no
  // member has been written to that object yet. The walk over Record<T>::kFields is unrolled by
  // the compiler: the table is a constant, so each member's operations are known calls.
  template <class T>
  bool WriteMembers(const void* record, bool& first) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool nonEmpty = false;
      ((nonEmpty |= writeField(Record<T>::kFields[I], record, first)), ...);
      return nonEmpty;
    }
    (std::make_index_sequence<std::size(Record<T>::kFields)>());
  }

  [[noreturn]] static void Fail(core::Error err) { throw detail::EncodeFailure{std::move(err)}; }

 private:
  template <class T>
  bool writeRecord(const T& v);
  template <class T>
  bool writePointer(const T& p);
  template <class T>
  bool writeMap(const T& m);
  template <class T>
  bool writeList(const T& l);
  template <class T>
  bool writeOwnForm(const T& v);

  [[gnu::always_inline]] bool writeField(const FieldDesc& f, const void* record, bool& first) {
    if (f.flatten != nullptr) return f.flatten(*this, record, first);
    if (f.skip) return false;
    const bool omit = (f.options & kOmitEmpty) != 0;
    if (f.empty != nullptr) {
      const bool empty = f.empty(record);
      if (empty && omit) return false;
      writeKey(f, first);
      f.encode(*this, record);
      return !empty;
    }
    // A record or a reference to one: its emptiness is only known once its members have been
    // looked at, so write it and take it back when it turns out empty.
    const size_t mark = out_.size();
    const bool wasFirst = first;
    writeKey(f, first);
    const bool nonEmpty = f.encode(*this, record);
    if (!nonEmpty && omit) {
      out_.Truncate(mark);
      first = wasFirst;
    }
    return nonEmpty;
  }

  void writeInt(int64_t v);
  void writeUint(uint64_t v);
  void writeFloat(double v, int bits);
  bool writeValue(const core::Value& v);
  void writeString(std::string_view s);
  // The quoted key loses its comma for the first member of an object. The whole fixed-size key
  // array is copied (a few vector moves, no call) and only the key's length counts as written.
  [[gnu::always_inline]] void writeKey(const FieldDesc& f, bool& first) {
    const size_t skip = first ? 1 : 0;
    std::memcpy(out_.Room(sizeof f.quoted), f.quoted + skip, sizeof f.quoted - 1);
    out_.Advance(f.quotedSize - skip);
    first = false;
  }
  void enter() {
    if (++depth_ > kMaxEncodeDepth) throw NestingFault();
  }
  void leave() { --depth_; }
  // Cycle check for references below kCycleCheckDepth: the path of references being written.
  void enterReference(const void* p, const std::string& typeName);
  void leaveReference(const void* p);

  void put(char c) {
    *out_.Room(1) = c;
    out_.Advance(1);
  }
  void put(std::string_view s) {
    std::memcpy(out_.Room(s.size()), s.data(), s.size());
    out_.Advance(s.size());
  }
  // Runs `append` on the cleared side string and copies what it wrote into the output.
  template <class F>
  core::Error throughSide(F&& append) {
    side_.clear();
    core::Error err = append(side_);
    if (!err) put(side_);
    return err;
  }

  OutBuffer& out_;
  std::string& side_;
  bool escapeHTML_;
  int depth_ = 0;
  int refDepth_ = 0;
  std::vector<const void*> refPath_;  // only filled beyond kCycleCheckDepth
};

template <class T>
bool Encoder::IsEmpty(const T& v) {
  if constexpr (HasOwnForm<T>) {
    if constexpr (HasJSONIsEmpty<T>) {
      return v.JSONIsEmpty();
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsStringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      return v == nullptr || *v == '\0';
    } else {
      return v.empty();
    }
  } else if constexpr (std::is_same_v<T, core::Value>) {
    switch (v.kind()) {
      case core::Value::Kind::kNull:
        return true;
      case core::Value::Kind::kBool:
        return !v.AsBool();
      case core::Value::Kind::kInt:
        return v.AsInt() == 0;
      case core::Value::Kind::kUint:
        return v.AsUint() == 0;
      case core::Value::Kind::kDouble:
        return v.AsDouble() == 0;
      case core::Value::Kind::kString:
        return v.AsString().empty();
      case core::Value::Kind::kList:
        return v.AsList().empty();
      case core::Value::Kind::kMap:
        return v.AsMap().empty();
    }
    return false;
  } else if constexpr (IsMap<T> || IsList<T>) {
    return std::ranges::empty(v);
  } else if constexpr (IsPointer<T>) {
    return !v || IsEmpty(*v);
  } else {
    static_assert(kShallowEmptiness<T>, "records are tested for emptiness by writing them");
    return false;
  }
}

template <class T>
bool Encoder::Write(const T& v) {
  if constexpr (HasOwnForm<T>) {
    return writeOwnForm(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    put(v ? std::string_view("true") : std::string_view("false"));
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    writeFloat(v, 32);
    return v != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    writeFloat(v, 64);
    return v != 0;
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      writeInt(v);
    } else {
      writeUint(v);
    }
    return v != 0;
  } else if constexpr (IsStringLike<T>) {
    std::string_view s;
    if constexpr (std::is_pointer_v<T>) {
      if (v != nullptr) s = v;
    } else {
      s = v;
    }
    writeString(s);
    return !s.empty();
  } else if constexpr (std::is_same_v<T, core::Value>) {
    return writeValue(v);
  } else if constexpr (IsRecord<T>) {
    return writeRecord(v);
  } else if constexpr (IsPointer<T>) {
    return writePointer(v);
  } else if constexpr (IsMap<T>) {
    return writeMap(v);
  } else if constexpr (IsList<T>) {
    return writeList(v);
  } else if constexpr (IsComplex<T>::value) {
    Fail(UnsupportedTypeError(TypeName<T>()));
  } else {
    static_assert(!sizeof(T), "this type has no JSON form: give it a Record layout or an own form");
  }
}

template <class T>
bool Encoder::writeOwnForm(const T& v) {
  if constexpr (HasAppendJSON<T>) {
    core::Error err = throughSide([&](std::string& side) { return v.AppendJSON(side, escapeHTML_); });
    if (err) Fail(MarshalerError("MarshalJSON", TypeName<T>(), err));
  } else if constexpr (HasMarshalJSON<T>) {
    core::Result<std::string> r = v.MarshalJSON();
    if (!r) Fail(MarshalerError("MarshalJSON", TypeName<T>(), r.error()));
    core::Error err = throughSide([&](std::string& side) { return Compact(side, *r, escapeHTML_); });
    if (err) Fail(MarshalerError("MarshalJSON", TypeName<T>(), err));
  } else {
    core::Result<std::string> r = v.MarshalText();
    if (!r) Fail(MarshalerError("MarshalText", TypeName<T>(), r.error()));
    writeString(*r);
  }
  return !IsEmpty(v);
}

template <class T>
bool Encoder::writeRecord(const T& v) {
  enter();
  put('{');
  bool first = true;
  const bool nonEmpty = WriteMembers<T>(&v, first);
  put('}');
  leave();
  return nonEmpty;
}

template <class T>
bool Encoder::writePointer(const T& p) {
  if (!p) {
    put("null");
    return false;
  }
  using Pointee = typename PointerTraits<T>::Pointee;
  if constexpr (std::is_pointer_v<T> || std::is_same_v<T, std::shared_ptr<Pointee>> ||
                std::is_same_v<T, std::shared_ptr<const Pointee>>) {
    // Only shared and plain references can form a cycle.
    const void* addr = &*p;
    if (++refDepth_ > kCycleCheckDepth) enterReference(addr, TypeName<T>());
    const bool nonEmpty = Write(*p);
    if (refDepth_-- > kCycleCheckDepth) leaveReference(addr);
    return nonEmpty;
  } else {
    return Write(*p);
  }
}

template <class T>
bool Encoder::writeMap(const T& m) {
  using K = typename T::key_type;
  enter();
  put('{');
  if constexpr (std::is_same_v<K, std::string> &&
                (std::is_same_v<typename T::key_compare, std::less<>> ||
                 std::is_same_v<typename T::key_compare, std::less<std::string>>)) {
    // Already in byte-wise order.
    bool first = true;
    for (const auto& [k, val] : m) {
      if (!first) put(',');
      first = false;
      writeString(k);
      put(':');
      Write(val);
    }
  } else {
    static_assert(IsStringLike<K> || IsInteger<K>, "map keys must be text or integers");
    std::vector<std::pair<std::string, const typename T::mapped_type*>> sorted;
    sorted.reserve(std::ranges::size(m));
    for (const auto& [k, val] : m) {
      if constexpr (IsInteger<K>) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, k);
        sorted.emplace_back(std::string(buf, res.ptr), &val);
      } else {
        sorted.emplace_back(std::string(std::string_view(k)), &val);
      }
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : sorted) {
      if (!first) put(',');
      first = false;
      writeString(k);
      put(':');
      Write(*val);
    }
  }
  put('}');
  leave();
  return !std::ranges::empty(m);
}

template <class T>
bool Encoder::writeList(const T& l) {
  enter();
  put('[');
  bool first = true;
  for (const auto& e : l) {
    if (!first) put(',');
    first = false;
    Write(e);
  }
  put(']');
  leave();
  return !std::ranges::empty(l);
}

// Zero value of a member for clearing a record: texts become "", numbers 0, lists and maps absent,
// references to records and lists stay attached with their contents cleared, other references
// become absent.
template <class T>
void ClearValue(T& v) {
  if constexpr (IsRecord<T>) {
    for (const FieldDesc& f : Record<T>::kFields) f.clear(&v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    v = T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    v.clear();
  } else if constexpr (std::is_same_v<T, core::Value>) {
    v = core::Value();
  } else if constexpr (IsPointer<T> && !std::is_pointer_v<T>) {
    using Pointee = typename PointerTraits<T>::Pointee;
    if constexpr (!requires { typename T::element_type; }) {
      v.reset();  // std::optional
    } else if constexpr (std::is_const_v<typename T::element_type> ||
                         !(IsRecord<Pointee> || IsList<Pointee>)) {
      v.reset();
    } else {
      if (v) ClearValue(*v);
    }
  } else if constexpr (requires { v.clear(); }) {
    v.clear();
  } else {
    v = T{};
  }
}

namespace detail {

template <auto M>
bool encodeMember(Encoder& e, const void* record) {
  using C = typename MemberPointer<decltype(M)>::Class;
  return e.Write(static_cast<const C*>(record)->*M);
}

template <auto M>
bool emptyMember(const void* record) {
  using C = typename MemberPointer<decltype(M)>::Class;
  return Encoder::IsEmpty(static_cast<const C*>(record)->*M);
}

template <auto M>
bool flattenMember(Encoder& e, const void* record, bool& first) {
  using C = typename MemberPointer<decltype(M)>::Class;
  using V = typename MemberPointer<decltype(M)>::Value;
  const V& v = static_cast<const C*>(record)->*M;
  if constexpr (IsPointer<V>) {
    if (!v) return false;
    using P = typename PointerTraits<V>::Pointee;
    return e.WriteMembers<P>(&*v, first);
  } else {
    return e.WriteMembers<V>(&v, first);
  }
}

template <auto M>
void clearMember(void* record) {
  using C = typename MemberPointer<decltype(M)>::Class;
  ClearValue(static_cast<C*>(record)->*M);
}

}  // namespace detail
}  // namespace ostrel::json
