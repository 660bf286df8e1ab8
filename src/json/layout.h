#pragma once
// Record layouts: how a C++ structure is written as a JSON object.
//
// A structure takes part by specialising json::Record<T> with its type name (used in error texts)
// and a constant table of its members in declaration order:
//
//   template <>
//   struct ostrel::json::Record<HashFields> {
//     static constexpr std::string_view kName = "event.HashFields";
//     static constexpr FieldDesc kFields[] = {
//         Field<&HashFields::MD5, "md5">(),         // omitted when empty (the usual case)
//         Field<&HashFields::N, "n", kAlways>(),    // always written
//         Field<&HashFields::Secret, "-">(),        // never written
//         Embedded<&Extended::Process>(),           // members written into the enclosing object
//     };
//   };
//
// The table is built by the compiler: no registration at start-up, no allocation, nothing to
// compute while encoding beyond one call per member. Keys are checked at compile time to need no
// escaping, so they are stored already quoted, with the comma before them and the colon after.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/traits.h"

namespace ostrel::json {

class Encoder;

// Member options.
inline constexpr uint8_t kOmitEmpty = 1;  // skipped when empty by the emptiness rule
inline constexpr uint8_t kAlways = 0;     // written whatever it holds

// One member of a record. Every operation takes the address of the enclosing record.
struct FieldDesc {
  static constexpr size_t kMaxKey = 44;
  // ,"key": with the separating comma and the colon; empty when embedded. Held in the descriptor
  // itself so that the table is one constant with nothing else to link.
  char quoted[kMaxKey + 4] = {};
  uint8_t quotedSize = 0;
  uint8_t options = 0;
  bool skip = false;  // the "-" key: never written, still cleared
  // Writes the member's value and reports whether it was non-empty.
  bool (*encode)(Encoder&, const void* record) = nullptr;
  // Cheap emptiness test for values whose emptiness needs no walk; null for records and
  // references to records, which the encoder writes tentatively and takes back when empty.
  bool (*empty)(const void* record) = nullptr;
  // Embedded members: writes the embedded record's members into the current object.
  bool (*flatten)(Encoder&, const void* record, bool& first) = nullptr;
  // Sets the member to its zero value; references to records stay attached (see ClearValue).
  void (*clear)(void* record) = nullptr;

  constexpr std::string_view quotedKey() const { return {quoted, quotedSize}; }
};

// A key given as a template argument, so that its quoted form can be a constant.
template <size_t N>
struct Key {
  char text[N]{};
  consteval Key(const char (&k)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = k[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  // Keys are written without escaping, so they must not need any.
  consteval bool plain() const {
    for (size_t i = 0; i + 1 < N; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return N > 1;
  }
};

namespace detail {

template <class M>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Value = V;
};

// Defined in encoder.h, which every user of a layout includes through json.h.
template <auto M>
bool encodeMember(Encoder& e, const void* record);
template <auto M>
bool emptyMember(const void* record);
template <auto M>
bool flattenMember(Encoder& e, const void* record, bool& first);
template <auto M>
void clearMember(void* record);

}  // namespace detail

// A member with its key and options (default: omitted when empty). The key "-" never writes it.
template <auto M, Key K, uint8_t Options = kOmitEmpty>
consteval FieldDesc Field() {
  static_assert(K.plain(), "a JSON key here must be printable ASCII without quotes, backslashes or <>&");
  static_assert(sizeof(K.text) - 1 <= FieldDesc::kMaxKey, "JSON key too long");
  using V = typename detail::MemberPointer<decltype(M)>::Value;
  FieldDesc f;
  f.skip = K.view() == "-";
  const std::string_view key = K.view();
  f.quoted[0] = ',';
  f.quoted[1] = '"';
  for (size_t i = 0; i < key.size(); ++i) f.quoted[i + 2] = key[i];
  f.quoted[key.size() + 2] = '"';
  f.quoted[key.size() + 3] = ':';
  f.quotedSize = static_cast<uint8_t>(key.size() + 4);
  f.options = Options;
  f.encode = &detail::encodeMember<M>;
  if constexpr (kShallowEmptiness<V>) f.empty = &detail::emptyMember<M>;
  f.clear = &detail::clearMember<M>;
  return f;
}

// A record (or reference to one) embedded without a key: its members join the enclosing object.
template <auto M>
consteval FieldDesc Embedded() {
  FieldDesc f;
  f.flatten = &detail::flattenMember<M>;
  f.clear = &detail::clearMember<M>;
  return f;
}

}  // namespace ostrel::json
