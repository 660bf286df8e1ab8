// Payload decoding through the fake tdh: synthetic records with property descriptions, decoded by
// the library's own code.

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "etw/buffer_pool.h"
#include "etw/event.h"
#include "platform/etw/layout.h"
#include "platform/etw/linux/tdh_standin.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/etw/record_builder.h"

namespace ostrel::etw {
namespace {

namespace pe = platform::etw;
using core::Value;
using platform::fake::FakeEtw;
using platform::fake::RecordBuilder;

pe::PropertyDesc simple(std::u16string name, uint16_t inType, uint16_t outType = 0) {
  pe::PropertyDesc d;
  d.name = std::move(name);
  d.inType = inType;
  d.outType = outType;
  return d;
}

struct Decoded {
  Value::Map props;
  core::Error err;
  ExtendedEventInfo ext;
  std::vector<uint8_t> userData;
};

// Plays the record handler's part for one record.
Decoded decode(FakeEtw& fake, pe::SyntheticRecord& r, bool ignoreMapInfo = false) {
  Decoded d;
  pe::TdhStandIn::WithRecord(r, [&] {
    Event e(ConvertHeader(r.record.data()), r.record.data(), fake, ignoreMapInfo);
    d.err = e.EventProperties(d.props);
    d.ext = e.ExtendedInfo();
    auto u = e.UserData();
    d.userData.assign(u.begin(), u.end());
  });
  return d;
}

TEST(DecodeTest, TimeStamps) {
  EXPECT_EQ(core::UnixNanos(stampToTime(116444736000000000)), 0);
  EXPECT_EQ(core::FormatEventTime(stampToTime(133000000000000000)), "2022-06-18T04:26:40Z");
  EXPECT_EQ(core::FormatEventTime(stampToTime(133000000000000001)), "2022-06-18T04:26:40.0000001Z");
  // Out-of-range stamps saturate instead of overflowing.
  EXPECT_GT(stampToTime(INT64_MAX), stampToTime(133000000000000000));
  EXPECT_LT(stampToTime(INT64_MIN), stampToTime(116444736000000000));
}

TEST(DecodeTest, HeaderConversion) {
  RecordBuilder b;
  auto& h = b.Header();
  h.flags = 0x41;
  h.threadId = 11;
  h.processId = 22;
  h.providerId = pe::Guid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  h.activityId = pe::Guid{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  h.id = 4688;
  h.version = 2;
  h.channel = 16;
  h.level = 4;
  h.opcode = 1;
  h.task = 13312;
  h.keyword = 0x8020000000000000;
  h.kernelTime = 5;
  h.userTime = 7;
  auto r = b.Build();
  const EventHeader e = ConvertHeader(r->record.data());
  EXPECT_EQ(e.ID, 4688);
  EXPECT_EQ(e.Version, 2);
  EXPECT_EQ(e.Channel, 16);
  EXPECT_EQ(e.Level, 4);
  EXPECT_EQ(e.OpCode, 1);
  EXPECT_EQ(e.Task, 13312);
  EXPECT_EQ(e.Keyword, 0x8020000000000000u);
  EXPECT_EQ(e.ThreadID, 11u);
  EXPECT_EQ(e.ProcessID, 22u);
  EXPECT_EQ(e.ProviderID, h.providerId);
  EXPECT_EQ(e.ActivityID, h.activityId);
  EXPECT_EQ(e.Flags, 0x41);
  EXPECT_EQ(e.KernelTime, 5u);
  EXPECT_EQ(e.UserTime, 7u);
  EXPECT_EQ(e.ProcessorTime, (uint64_t{7} << 32) | 5);
  EXPECT_EQ(core::UnixNanos(e.TimeStamp), 0);

  struct {
    uint16_t flags;
    bool cpu;
  } cases[] = {{0, true}, {0x1, true}, {0x10, false}, {0x2, false}, {0x12, false}};
  for (auto c : cases) {
    EventHeader x;
    x.Flags = c.flags;
    EXPECT_EQ(x.HasCPUTime(), c.cpu) << c.flags;
  }
}

TEST(DecodeTest, StringOnlyPathNeedsExactlyThatFlag) {
  FakeEtw fake;
  auto r = RecordBuilder().Flags(0x4).Bytes({'a', 'b', 'c', 0, 'z'}).NoInfo().Build();
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  EXPECT_EQ(d.props, (Value::Map{{"_", "abc"}}));
  EXPECT_EQ(d.userData, (std::vector<uint8_t>{'a', 'b', 'c', 0, 'z'}));

  auto unterminated = RecordBuilder().Flags(0x4).Bytes({'x', 'y'}).NoInfo().Build();
  EXPECT_EQ(decode(fake, *unterminated).props, (Value::Map{{"_", "xy"}}));

  // 0x5 carries extended data too: decoded through the information block.
  auto r5 =
      RecordBuilder().Flags(0x5).Utf16(u"abc").Property(simple(u"Text", pe::kInTypeUnicodeString)).Build();
  auto d5 = decode(fake, *r5);
  ASSERT_TRUE(d5.err.Ok()) << d5.err.Message();
  EXPECT_EQ(d5.props, (Value::Map{{"Text", "abc"}}));
}

TEST(DecodeTest, CountsFromPropertiesAndFixedCounts) {
  FakeEtw fake;
  pe::PropertyDesc counted = simple(u"Items", pe::kInTypeUInt32);
  counted.flags = pe::kPropertyParamCount;
  counted.count = 0;  // index of "N"
  pe::PropertyDesc one = simple(u"One", pe::kInTypeUInt16);
  pe::PropertyDesc three = simple(u"Three", pe::kInTypeUInt8);
  three.count = 3;

  auto r = RecordBuilder()
               .U32(0)
               .U16(9)
               .Bytes({1, 2, 3})
               .Property(simple(u"N", pe::kInTypeUInt32))
               .Property(counted)
               .Property(one)
               .Property(three)
               .Value(u"N", 0)
               .Build();
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  EXPECT_EQ(d.props,
            (Value::Map{
                {"N", "0"}, {"Items", Value::List{}}, {"One", "9"}, {"Three", Value::List{"1", "2", "3"}}}));
  EXPECT_EQ(fake.Calls("TdhGetProperty").at(0).text, u"N");
  EXPECT_EQ(fake.Calls("TdhGetProperty").at(0).args[0], 0xFFFFFFFFu);

  auto r2 = RecordBuilder()
                .U32(2)
                .U32(7)
                .U32(8)
                .Property(simple(u"N", pe::kInTypeUInt32))
                .Property(counted)
                .Value(u"N", 2)
                .Build();
  EXPECT_EQ(decode(fake, *r2).props, (Value::Map{{"N", "2"}, {"Items", Value::List{"7", "8"}}}));
}

TEST(DecodeTest, LengthsFromPropertiesAndTheIpv6Rule) {
  FakeEtw fake;
  pe::PropertyDesc data = simple(u"Data", pe::kInTypeBinary);
  data.flags = pe::kPropertyParamLength;
  data.length = 0;
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto r = RecordBuilder()
               .U16(3)
               .Bytes({0xde, 0xad, 0x01})
               .Bytes(v6)
               .U32(0xC0A80001)
               .Property(simple(u"Len", pe::kInTypeUInt16))
               .Property(data)
               .Property(simple(u"Addr", pe::kInTypeBinary, pe::kOutTypeIpv6))
               .Property(simple(u"Hex", pe::kInTypeUInt32, pe::kOutTypeHexInt32))
               .Value(u"Len", 3)
               .Build();
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  EXPECT_EQ(d.props,
            (Value::Map{{"Len", "3"}, {"Data", "0xDEAD01"}, {"Addr", "2001:db8::1"}, {"Hex", "0xC0A80001"}}));
  auto formats = fake.Calls("TdhFormatProperty");
  EXPECT_EQ(formats.at(2).args[4], 16u);  // the IPv6 property was formatted with length 16
}

TEST(DecodeTest, Structures) {
  FakeEtw fake;
  pe::PropertyDesc s = {u"Pair", pe::kPropertyStruct, 2, 2, 1, 0, u""};
  pe::PropertyDesc arr = {u"Pairs", pe::kPropertyStruct, 2, 2, 2, 0, u""};
  auto r = RecordBuilder()
               .U32(1)
               .Utf16(u"a")
               .U32(2)
               .Utf16(u"b")
               .U32(3)
               .Utf16(u"c")
               .Property(s)
               .Property(arr)
               .Property(simple(u"Num", pe::kInTypeUInt32))
               .Property(simple(u"Name", pe::kInTypeUnicodeString))
               .TopLevel(2)
               .Build();
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  EXPECT_EQ(d.props, (Value::Map{{"Pair", Value::Map{{"Num", "1"}, {"Name", "a"}}},
                                 {"Pairs", Value::List{Value::Map{{"Num", "2"}, {"Name", "b"}},
                                                       Value::Map{{"Num", "3"}, {"Name", "c"}}}}}));
}

TEST(DecodeTest, FormatBufferGrowsAndGoesBackLarger) {
  FakeEtw fake;
  const std::u16string longText(300, u'x');
  auto r = RecordBuilder().Utf16(longText).Property(simple(u"Long", pe::kInTypeUnicodeString)).Build();
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  EXPECT_EQ(d.props.at("Long"), std::string(300, 'x'));
  auto formats = fake.Calls("TdhFormatProperty");
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_GE(formats[0].args[6], 100u);  // a pooled buffer, at least the fresh 100 bytes
  EXPECT_EQ(formats[1].args[6], 602u);  // the size the first call reported
  EXPECT_GE(FormatBufferPool().LargestFree(), 301u);
}

TEST(DecodeTest, InformationBufferGrowsToTheReportedSize) {
  FakeEtw fake;
  const std::u16string longName(6000, u'n');
  auto r = RecordBuilder().U32(5).Property(simple(longName, pe::kInTypeUInt32)).Build();
  ASSERT_GT(r->info.size(), 10240u);
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  EXPECT_EQ(d.props.at(std::string(6000, 'n')), "5");
  EXPECT_GE(InfoBufferPool().LargestFree(), r->info.size());
}

TEST(DecodeTest, ValueMapsAndTheirFallback) {
  FakeEtw fake;
  pe::PropertyDesc mapped = simple(u"Kind", pe::kInTypeUInt32);
  mapped.mapName = u"KindMap";
  auto build = [&](uint32_t v) {
    return RecordBuilder().U32(v).Property(mapped).Map(u"KindMap", {{1, u"One"}, {2, u"Two"}}).Build();
  };
  auto r1 = build(2);
  EXPECT_EQ(decode(fake, *r1).props.at("Kind"), "Two");
  // A value the map does not cover: formatted again without the map.
  auto r2 = build(9);
  const size_t before = fake.FormatCalls();
  EXPECT_EQ(decode(fake, *r2).props.at("Kind"), "9");
  EXPECT_EQ(fake.FormatCalls() - before, 2u);
  // Maps are not even asked for when the event ignores them.
  auto r3 = build(2);
  EXPECT_EQ(decode(fake, *r3, true).props.at("Kind"), "2");
  // A map that cannot be read leaves the element null, and the rest decodes.
  fake.Script("TdhGetEventMapInformation", {5});
  auto r4 =
      RecordBuilder().U32(1).U32(4).Property(mapped).Property(simple(u"Next", pe::kInTypeUInt32)).Build();
  auto d4 = decode(fake, *r4);
  ASSERT_TRUE(d4.err.Ok());
  EXPECT_EQ(d4.props, (Value::Map{{"Kind", nullptr}, {"Next", "1"}}));
}

TEST(DecodeTest, AFailedElementStaysNull) {
  FakeEtw fake;
  pe::PropertyDesc three = simple(u"Three", pe::kInTypeUInt32);
  three.count = 3;
  auto r = RecordBuilder().U32(1).U32(2).U32(3).Property(three).Build();
  fake.FailFormatCall(1, 87);
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.err.Ok()) << d.err.Message();
  // The failed element consumed nothing, so the next one reads its bytes.
  EXPECT_EQ(d.props.at("Three"), (Value::List{"1", nullptr, "2"}));
}

TEST(DecodeTest, Failures) {
  FakeEtw fake;
  {
    fake.Script("TdhGetEventInformation", {1168});
    auto r = RecordBuilder().Build();
    EXPECT_EQ(
        decode(fake, *r).err.Message(),
        "failed to parse event properties; failed to get event information; TdhGetEventInformation failed; "
        "Element not found.");
  }
  {
    pe::PropertyDesc counted = simple(u"Items", pe::kInTypeUInt32);
    counted.flags = pe::kPropertyParamCount;
    counted.count = 0;
    auto r = RecordBuilder().U32(3).Property(simple(u"N", pe::kInTypeUInt32)).Property(counted).Build();
    auto d = decode(fake, *r);
    EXPECT_EQ(d.err.Message(),
              "failed to parse \"Items\" value; failed to get array size; Element not found.");
    EXPECT_EQ(d.err.Code(), 1168);
    EXPECT_EQ(d.props, (Value::Map{{"N", "3"}}));  // what was decoded before the failure
  }
  {
    auto r = RecordBuilder().U32(3).Property(simple(u"N", pe::kInTypeUInt32)).Build();
    Event e(ConvertHeader(r->record.data()), r->record.data(), fake, false);
    e.Detach();
    Value::Map m;
    EXPECT_EQ(e.EventProperties(m).Message(), "usage of Event is invalid outside of EventCallback");
    EXPECT_TRUE(e.UserData().empty());
  }
}

TEST(DecodeTest, ExtendedData) {
  FakeEtw fake;
  std::vector<uint8_t> guid(16);
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  std::vector<uint8_t> instance = {1, 0, 0, 0, 2, 0, 0, 0};
  instance.insert(instance.end(), guid.begin(), guid.end());
  std::vector<uint8_t> stack32 = {9, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0};
  std::vector<uint8_t> stack64 = {7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80};
  auto r = RecordBuilder()
               .Flags(0x1)
               .Extended(1, guid)
               .Extended(2, sid)
               .Extended(3, {4, 0, 0, 0})
               .Extended(4, instance)
               .Extended(5, stack32)
               .Extended(99, {1})
               .NoInfo()
               .Build();
  auto d = decode(fake, *r);
  ASSERT_TRUE(d.ext.ActivityID.has_value());
  EXPECT_EQ(d.ext.ActivityID->at(15), 15);
  EXPECT_EQ(d.ext.UserSID, sid);
  EXPECT_EQ(d.ext.SessionID, 4u);
  ASSERT_TRUE(d.ext.InstanceInfo.has_value());
  EXPECT_EQ(d.ext.InstanceInfo->InstanceID, 1u);
  EXPECT_EQ(d.ext.InstanceInfo->ParentInstanceID, 2u);
  EXPECT_EQ(d.ext.InstanceInfo->ParentGUID.at(3), 3);
  ASSERT_TRUE(d.ext.StackTrace.has_value());
  EXPECT_EQ(d.ext.StackTrace->MatchedID, 9u);
  EXPECT_EQ(d.ext.StackTrace->Addresses, (std::vector<uint64_t>{0x10, 0x20}));

  // A later stack replaces the earlier one; without the header flag nothing is read.
  auto r2 = RecordBuilder().Flags(0x1).Extended(5, stack32).Extended(6, stack64).NoInfo().Build();
  auto d2 = decode(fake, *r2);
  EXPECT_EQ(d2.ext.StackTrace->MatchedID, 7u);
  EXPECT_EQ(d2.ext.StackTrace->Addresses, (std::vector<uint64_t>{0x8000000000000001}));
  auto r3 = RecordBuilder().Extended(3, {4, 0, 0, 0}).NoInfo().Build();
  EXPECT_FALSE(decode(fake, *r3).ext.SessionID.has_value());
}

}  // namespace
}  // namespace ostrel::etw
