// The dataset converter: which forwarder fields become header fields, which are dropped and which
// stay properties; and the zip reader it uses.

#include "etw-convert/convert.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "etw-convert/zip_reader.h"
#include "platform/etw/linux/json_lite.h"

namespace ostrel::tools::etwconvert {
namespace {

namespace pe = platform::etw;
using core::Value;

pe::ReplayEvent convert(const std::string& json, Options options = {}) {
  auto doc = pe::jsonlite::Parse(json);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  auto e = ConvertRecord(doc->AsMap(), options);
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? std::move(*e) : pe::ReplayEvent{};
}

TEST(ConvertTest, ForwarderRecordWithRenderedAccount) {
  auto e = convert(
      R"J({"SourceName":"Microsoft-Windows-Sysmon","ProviderGuid":"{5770385F-C22A-43E0-BF4C-06F5698FFBD9}",
    "EventID":13,"Version":2,"Task":13,"OpcodeValue":0,"Keywords":-9223372036854775808,"ExecutionProcessID":3984,
    "ThreadID":4300,"Channel":"Microsoft-Windows-Sysmon/Operational","@timestamp":"2020-10-13T04:24:57.496Z",
    "SeverityValue":2,"Severity":"INFO","EventType":"SetValue","EventTypeOrignal":"INFO","Message":"m","Category":"c",
    "Opcode":"Info","EventTime":"2020-10-13 00:24:57","EventReceivedTime":"x","RecordNumber":5,"Hostname":"h",
    "AccountName":"SYSTEM","AccountType":"User","Domain":"NT AUTHORITY","UserID":"S-1-5-18",
    "SourceModuleName":"eventlog","SourceModuleType":"im_msvistalog","@version":"1","host":"wec","port":61041,
    "tags":["mordorDataset"],"TargetObject":"HKLM\\x","Details":"DWORD (0x00000001)"})J");
  EXPECT_EQ(e.session, "Generic.User.Tracing.Session");
  EXPECT_EQ(e.providerName, "Microsoft-Windows-Sysmon");
  EXPECT_EQ(pe::GuidText(e.header.providerId), "{5770385F-C22A-43E0-BF4C-06F5698FFBD9}");
  EXPECT_EQ(e.header.id, 13);
  EXPECT_EQ(e.header.version, 2);
  EXPECT_EQ(e.header.task, 13);
  EXPECT_EQ(e.header.keyword, 0x8000000000000000u);
  EXPECT_EQ(e.header.processId, 3984u);
  EXPECT_EQ(e.header.threadId, 4300u);
  EXPECT_EQ(e.header.level, 4);  // forwarder INFO
  EXPECT_EQ(e.header.channel, 0);
  EXPECT_EQ(pe::FormatTimeStamp(e.header.timeStamp), "2020-10-13T04:24:57.496Z");
  EXPECT_EQ(e.userSid, "S-1-5-18");
  EXPECT_EQ(e.properties,
            (Value::Map{
                {"EventType", "SetValue"}, {"TargetObject", "HKLM\\x"}, {"Details", "DWORD (0x00000001)"}}));
}

TEST(ConvertTest, RecordWithoutForwarderHeader) {
  auto e =
      convert(R"J({"SourceName":"Service Control Manager","ServiceName":"PSEXESVC","StartType":"demand start",
    "TimeCreated":"2020-10-19 03:30:46.416","Hostname":"WORKSTATION5","Task":"0","AccountName":"LocalSystem",
    "ImagePath":"%SystemRoot%\\PSEXESVC.exe","Channel":"System","ServiceType":"user mode service","EventID":7045,
    "ShareLocalPath":null,"Level":"4","Keywords":"0x8080000000000000","EventType":"INFO"})J");
  EXPECT_EQ(pe::GuidText(e.header.providerId), "{555908D1-A6D7-4695-8E1E-26931D2012F4}");
  EXPECT_EQ(e.header.channel, 8);
  EXPECT_EQ(e.header.level, 4);
  EXPECT_EQ(e.header.keyword, 0x8080000000000000u);
  EXPECT_EQ(pe::FormatTimeStamp(e.header.timeStamp), "2020-10-19T03:30:46.416Z");
  EXPECT_FALSE(e.userSid.has_value());
  EXPECT_EQ(e.properties, (Value::Map{{"ServiceName", "PSEXESVC"},
                                      {"StartType", "demand start"},
                                      {"AccountName", "LocalSystem"},
                                      {"ImagePath", "%SystemRoot%\\PSEXESVC.exe"},
                                      {"ServiceType", "user mode service"},
                                      {"ShareLocalPath", ""}}));
  auto sec = convert(R"J({"SourceName":"Microsoft-Windows-Security-Auditing","EventID":4688,
    "@timestamp":"2020-10-13T04:24:57Z","SeverityValue":4,"Channel":"security","NewProcessId":"0x988"})J");
  EXPECT_EQ(sec.session, "Eventlog-Security");
  EXPECT_EQ(sec.header.level, 2);  // forwarder ERROR
  EXPECT_EQ(sec.header.channel, 10);
  EXPECT_EQ(sec.properties, (Value::Map{{"NewProcessId", "0x988"}}));
  EXPECT_EQ(convert(R"J({"SourceName":"X","@timestamp":"2020-10-13T04:24:57Z"})J", {"Mine"}).session, "Mine");
}

TEST(ConvertTest, BadRecordsNameTheirLine) {
  Options o;
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"SourceName\":\"X\"}\n", "in:1: record has no \"@timestamp\" or \"TimeCreated\""},
      {"\n{\"SourceName\":\"X\",\"@timestamp\":\"2020-10-13T04:24:57Z\",\"EventID\":70000}",
       "in:2: field \"EventID\" is out of range"},
      {"{\"@timestamp\":\"2020-10-13T04:24:57Z\"}", "in:1: record has no \"SourceName\""},
      {"[1]", "in:1: a record must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = ConvertLines(c.text, o, "in");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// A one-member archive, stored or deflated.
std::string makeZip(const std::string& name, const std::string& data, bool compress) {
  std::string body = data;
  if (compress) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    body.assign(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(body.data());
    zs.avail_out = static_cast<uInt>(body.size());
    deflate(&zs, Z_FINISH);
    body.resize(zs.total_out);
    deflateEnd(&zs);
  }
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  auto put = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint16_t method = compress ? 8 : 0;
  std::string z;
  put(z, 0x04034b50, 4), put(z, 20, 2), put(z, 0, 2), put(z, method, 2), put(z, 0, 4), put(z, crc, 4);
  put(z, body.size(), 4), put(z, data.size(), 4), put(z, name.size(), 2), put(z, 0, 2);
  z += name + body;
  const size_t cd = z.size();
  put(z, 0x02014b50, 4), put(z, 20, 2), put(z, 20, 2), put(z, 0, 2), put(z, method, 2), put(z, 0, 4);
  put(z, crc, 4), put(z, body.size(), 4), put(z, data.size(), 4), put(z, name.size(), 2), put(z, 0, 2);
  put(z, 0, 2), put(z, 0, 2), put(z, 0, 2), put(z, 0, 4), put(z, 0, 4);
  z += name;
  const size_t cdSize = z.size() - cd;
  put(z, 0x06054b50, 4), put(z, 0, 2), put(z, 0, 2), put(z, 1, 2), put(z, 1, 2), put(z, cdSize, 4),
      put(z, cd, 4);
  put(z, 0, 2);
  return z;
}

TEST(ZipReaderTest, StoredAndDeflatedMembers) {
  const std::string text = std::string(5000, 'a') + "{\"x\":1}\n";
  for (bool compress : {false, true}) {
    auto members = ReadZip(makeZip("events.json", text, compress));
    ASSERT_TRUE(members.ok()) << members.error().Message();
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].name, "events.json");
    EXPECT_EQ((*members)[0].data, text);
  }
  std::string corrupt = makeZip("e.json", text, false);
  corrupt[40] ^= 1;  // inside the member's data
  EXPECT_EQ(ReadZip(corrupt).error().Message(), "zip member \"e.json\" fails its CRC check");
  EXPECT_EQ(ReadZip("hello").error().Message(), "not a zip archive");
}

}  // namespace
}  // namespace ostrel::tools::etwconvert
