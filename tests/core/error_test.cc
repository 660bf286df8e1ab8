#include "core/error.h"

#include <gtest/gtest.h>

#include "core/errorf.h"
#include "core/result.h"

namespace ostrel::core {
namespace {

const Error& sentinel() {
  static const Error kErr = Error::New("auth error");
  return kErr;
}

struct CodedError : ErrorData {
  explicit CodedError(int s) : ErrorData("status " + std::to_string(s), nullptr, s), status(s) {}
  bool Matches(const ErrorData& t) const override {
    auto* o = dynamic_cast<const CodedError*>(&t);
    return o && o->status == status;
  }
  int status;
};

TEST(ErrorTest, WrappingKeepsTheChainForIsAndAs) {
  Error inner = sentinel();
  Error mid = Errorf("poll failed: {}", inner);
  Error outer = Error::Wrap("run: " + mid.Message(), mid);
  EXPECT_EQ(outer.Message(), "run: poll failed: auth error");
  EXPECT_TRUE(Is(outer, sentinel()));
  EXPECT_FALSE(Is(outer, Error::New("auth error"))) << "same text is not the same error";
  EXPECT_FALSE(Is(Error::New("x"), sentinel()));
  EXPECT_EQ(outer.Unwrap(), mid);

  Error coded = Errorf("StartTraceW failed; {}", Error::Make<CodedError>(183));
  EXPECT_EQ(coded.Code(), 183);
  ASSERT_NE(As<CodedError>(coded), nullptr);
  EXPECT_EQ(As<CodedError>(coded)->status, 183);
  EXPECT_TRUE(Is(coded, Error::Make<CodedError>(183)));
  EXPECT_FALSE(Is(coded, Error::Make<CodedError>(5)));
}

TEST(ErrorTest, ErrorfWithoutErrorArgumentWrapsNothing) {
  Error e = Errorf("bad value {}", 7);
  EXPECT_EQ(e.Message(), "bad value 7");
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_THROW((void)bad.value(), std::logic_error);
  EXPECT_THROW((void)Result<int>{Error{}}, std::logic_error);
}

}  // namespace
}  // namespace ostrel::core
