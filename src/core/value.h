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
  Value(std::nullptr_t) {}                                            // NOLINT
  Value(bool v) : v_(v) {}                                            // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                       // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                      // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}                 // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}            // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  Value(double v) : v_(v) {}                                          // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                          // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                   // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                        // NOLINT
  Value(List v) : v_(std::move(v)) {}                                 // NOLINT
  Value(Map v) : v_(std::move(v)) {}                                  // NOLINT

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
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

}  // namespace ostrel::core
