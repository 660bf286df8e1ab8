#pragma once
// Value: a decoded dynamic value (ETW properties, JSON documents, query data).
// Maps keep their keys sorted byte-wise (std::string compares as unsigned bytes).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::core {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}                                       // NOLINT
  Value(bool v) : v_(v) {}                                       // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                  // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}            // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                     // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                     // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}              // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                   // NOLINT
  Value(List v) : v_(std::move(v)) {}                            // NOLINT
  Value(Map v) : v_(std::move(v)) {}                             // NOLINT

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Nested values are taken apart level by level rather than by recursion: a value decoded from
  // outside input may be nested thousands deep, and its end must not need more than a small stack.
  ~Value() {
    if (hasNested(*this)) dismantle();
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsUint() const { return kind() == Kind::kUint; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsNumber() const { return IsInt() || IsUint() || IsDouble(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }

  // Typed access; the wrong kind is a programming fault (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // Map member or nullptr (also when this is not a map).
  const Value* Find(std::string_view key) const {
    if (!IsMap()) return nullptr;
    auto it = AsMap().find(key);
    return it == AsMap().end() ? nullptr : &it->second;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // True when a member of this list or map is itself a non-empty list or map.
  static bool hasNested(const Value& v) {
    if (const List* l = std::get_if<List>(&v.v_)) {
      for (const Value& c : *l) {
        if (c.hasMembers()) return true;
      }
    } else if (const Map* m = std::get_if<Map>(&v.v_)) {
      for (const auto& [k, c] : *m) {
        if (c.hasMembers()) return true;
      }
    }
    return false;
  }
  bool hasMembers() const {
    if (const List* l = std::get_if<List>(&v_)) return !l->empty();
    if (const Map* m = std::get_if<Map>(&v_)) return !m->empty();
    return false;
  }
  // Moves every member that has members of its own out of `v` onto `work`.
  static void takeNested(Value& v, List& work) {
    if (List* l = std::get_if<List>(&v.v_)) {
      for (Value& c : *l) {
        if (c.hasMembers()) work.push_back(std::move(c));
      }
    } else if (Map* m = std::get_if<Map>(&v.v_)) {
      for (auto& [k, c] : *m) {
        if (c.hasMembers()) work.push_back(std::move(c));
      }
    }
  }
  // Each value taken onto `work` gives up its nested members to `work` before it ends, so every
  // value ends with members that have none: one level of destructor calls at a time.
  void dismantle() {
    List work;
    takeNested(*this, work);
    while (!work.empty()) {
      Value v = std::move(work.back());
      work.pop_back();
      takeNested(v, work);
    }
  }

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

}  // namespace ostrel::core
