#include <gtest/gtest.h>

#include "agent/utils/coerce.h"
#include "agent/utils/filter.h"
#include "core/log.h"

namespace ostrel::agent::utils {
namespace {

TEST(ValueFilterTest, IncludeAndExcludeLists) {
  const std::vector<ValueFilter> tempButNotTmp = {
      {{{"\\Temp\\", ConditionContains}}, {{".tmp", ConditionEndsWith}}}};
  const std::vector<ValueFilter> onlyExclusion = {{{}, {{"svchost.exe", ConditionEquals}}}};
  const std::vector<ValueFilter> twoFilters = {
      {{{"C:\\Windows", ConditionStartsWith}}, {}},
      {{{"D:\\", ConditionStartsWith}}, {{"D:\\skip", ConditionStartsWith}}}};
  struct Case {
    const std::vector<ValueFilter>* filters;
    core::Value value;
    bool want;
  } cases[] = {
      {&tempButNotTmp, "C:\\Temp\\a.exe", true},
      {&tempButNotTmp, "C:\\Temp\\a.tmp", false},
      {&tempButNotTmp, "C:\\a.exe", false},
      {&tempButNotTmp, "C:\\temp\\a.exe", false},  // case-sensitive
      {&onlyExclusion, "explorer.exe", true},
      {&onlyExclusion, "svchost.exe", false},
      {&onlyExclusion, int64_t{5}, true},     // a non-string never equals: accepted
      {&twoFilters, "C:\\Windows\\x", true},  // inclusions of all filters form one list
      {&twoFilters, "D:\\data", true},
      {&twoFilters, "D:\\skip\\x", false},
      {&twoFilters, "E:\\x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueMatchesFilter(c.value, *c.filters), c.want)
        << (c.value.IsString() ? c.value.AsString() : "non-string");
  }
  EXPECT_TRUE(ValueMatchesFilter("anything", {}));
}

TEST(ValueFilterTest, NonStringOrUnknownConditionLogsAndDoesNotMatch) {
  log::CaptureForTest capture;
  EXPECT_FALSE(valueMatchesCondition(int64_t{1}, {"1", ConditionContains}));
  EXPECT_FALSE(valueMatchesCondition("abc", {"a", static_cast<ConditionType>(9)}));
  EXPECT_FALSE(valueMatchesCondition(int64_t{1}, {"1", ConditionEquals}));  // silently
  EXPECT_EQ(capture.WithMessage("Unknown match condition or value is not a string").size(), 2u);
  EXPECT_EQ(capture.Lines().size(), 2u);
  // A non-string value with an include list of prefix conditions is rejected.
  EXPECT_FALSE(ValueMatchesFilter(true, {{{{"t", ConditionStartsWith}}, {}}}));
}

TEST(CoerceTest, AsIntAndAsUInt) {
  struct Case {
    core::Value in;
    int64_t wantInt;
    uint64_t wantUint;
    bool intWarns;
    bool uintWarns;
  } cases[] = {
      {"0x1F", 31, 31, false, false},
      {"12a", 0, 0, true, true},
      {"42", 42, 42, false, false},
      {"-42", -42, 0, false, true},
      {"+7", 7, 0, false, true},
      {"010", 8, 8, false, false},
      {"0o17", 15, 15, false, false},
      {"0b101", 5, 5, false, false},
      {"0", 0, 0, false, false},
      {"1_000", 1000, 1000, false, false},
      {"0x_ff", 255, 255, false, false},
      {"1__0", 0, 0, true, true},
      {"0x", 0, 0, true, true},
      {"", 0, 0, true, true},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL, false, false},
      {"-9223372036854775808", INT64_MIN, 0, false, true},
      {"9223372036854775808", 0, 9223372036854775808ULL, true, false},
      {"18446744073709551616", 0, 0, true, true},
      {int64_t{-3}, -3, static_cast<uint64_t>(-3), false, false},
      {uint64_t{5}, 0, 5, true, false},
      {1.5, 0, 0, true, true},
      {core::Value(), 0, 0, false, false},  // missing
  };
  for (const auto& c : cases) {
    const std::string name = c.in.IsString() ? c.in.AsString() : "kind " + typeName(c.in);
    log::CaptureForTest capture;
    EXPECT_EQ(AsInt(c.in), c.wantInt) << name;
    EXPECT_EQ(capture.WithMessage("Could not convert value to int").size(), c.intWarns ? 1u : 0u) << name;
    EXPECT_EQ(AsUInt(c.in), c.wantUint) << name;
    EXPECT_EQ(capture.WithMessage("Could not convert value to uint").size(), c.uintWarns ? 1u : 0u) << name;
  }
  log::CaptureForTest capture;
  (void)AsInt(core::Value("12a"));
  (void)AsInt(core::Value(true));
  EXPECT_TRUE(capture.Contains(R"({"level":"warn","value":"12a","time":)"));
  EXPECT_TRUE(capture.Contains(R"({"level":"warn","type":"bool","time":)"));
  EXPECT_EQ(AsInt(static_cast<const core::Value*>(nullptr)), 0);
}

TEST(CoerceTest, AsString) {
  struct Case {
    core::Value in;
    std::string want;
    bool warns;
  } cases[] = {
      {"-", "", false},         {"--", "--", false}, {"text", "text", false},    {int64_t{-12}, "-12", false},
      {uint64_t{12}, "", true}, {false, "", true},   {core::Value(), "", false},
  };
  for (const auto& c : cases) {
    log::CaptureForTest capture;
    EXPECT_EQ(AsString(c.in), c.want);
    EXPECT_EQ(capture.WithMessage("Could not convert value to string").size(), c.warns ? 1u : 0u) << c.want;
  }
  EXPECT_EQ(AsString(static_cast<const core::Value*>(nullptr)), "");
}

}  // namespace
}  // namespace ostrel::agent::utils
