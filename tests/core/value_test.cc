#include "core/value.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

TEST(ValueTest, KindsAndByteWiseMapOrder) {
  Value::Map m;
  m["b"] = 1;
  m["a"] = "x";
  m["B"] = Value::List{true, nullptr, 2.5, uint64_t{7}};
  m["\xc3\xa9"] = -3;  // bytes above 0x7f sort after ASCII
  Value v(std::move(m));
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.AsMap()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(v.Find("b")->AsInt(), 1);
  EXPECT_EQ(v.Find("zz"), nullptr);
  const auto& list = v.Find("B")->AsList();
  EXPECT_TRUE(list[0].IsBool());
  EXPECT_TRUE(list[1].IsNull());
  EXPECT_TRUE(list[2].IsDouble());
  EXPECT_TRUE(list[3].IsUint());
  EXPECT_EQ(Value("x"), Value(std::string("x")));
  EXPECT_FALSE(Value(1) == Value(uint64_t{1})) << "signed and unsigned are different kinds";
}

}  // namespace
}  // namespace ostrel::core
