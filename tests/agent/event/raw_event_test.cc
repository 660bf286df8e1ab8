#include "agent/event/raw_event.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/json.h"

namespace ostrel::agent::event {
namespace {

TEST(RawEventTest, StringFormRoundTrip) {
  const RawEvent raw(std::string(R"({"a":"q\"<b>\\"})"));
  auto text = raw.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"("{\"a\":\"q\\\"<b>\\\\\"}")");
  RawEvent back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).Ok());
  EXPECT_EQ(back, raw);
}

TEST(RawEventTest, AbsentEmptyAndLists) {
  EXPECT_EQ(*RawEvent().MarshalJSON(), "null");
  EXPECT_EQ(*RawEvent(std::string()).MarshalJSON(), R"("")");
  const std::vector<RawEvent> batch{RawEvent(std::string(R"({"n":1})")), RawEvent(std::string("line\n"))};
  EXPECT_EQ(*json::JSONMarshal(batch), R"(["{\"n\":1}","line\n"])") << "strings, never embedded objects";
  EXPECT_EQ(*json::Encode(batch, true), "[\"{\\\"n\\\":1}\",\"line\\n\"]\n");
  EXPECT_EQ(*json::Encode(std::vector<RawEvent>{RawEvent(std::string("<"))}, true), "[\"\\u003c\"]\n")
      << "inside an HTML-escaping encoding the enclosing setting applies";
}

TEST(RawEventTest, Decoding) {
  RawEvent raw(std::string("keep"));
  ASSERT_TRUE(raw.UnmarshalJSON("null").Ok());
  EXPECT_EQ(raw, RawEvent(std::string())) << "null yields an empty raw event";

  RawEvent other(std::string("keep"));
  EXPECT_EQ(other.UnmarshalJSON("42").Message(), "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(other.Bytes(), "keep");
  EXPECT_EQ(other.UnmarshalJSON("\"x").Message(), "unexpected end of JSON input");

  std::vector<RawEvent> list;
  EXPECT_EQ(json::Decode("\"a\"", static_cast<RawEvent*>(nullptr)).Message(),
            "json: Unmarshal(nil *event.RawEvent)");
  RawEvent target;
  ASSERT_TRUE(json::Decode(" \"\\u00e9\" ", &target).Ok());
  EXPECT_EQ(target.Bytes(), "\xc3\xa9");
}

}  // namespace
}  // namespace ostrel::agent::event
