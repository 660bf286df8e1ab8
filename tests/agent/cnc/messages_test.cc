#include "agent/cnc/messages/messages.h"

#include <gtest/gtest.h>

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;

// The field numbers present at the top level of an encoded message (all fields here are
// varints or length-delimited, and every tag fits in one byte).
std::vector<int> topLevelFields(const std::string& wire) {
  std::vector<int> fields;
  size_t i = 0;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; i < wire.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(wire[i++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (i < wire.size()) {
    const uint64_t tag = varint();
    fields.push_back(static_cast<int>(tag >> 3));
    if ((tag & 7) == 0) {
      varint();
    } else if ((tag & 7) == 2) {
      i += varint();
    } else {
      ADD_FAILURE() << "unexpected wire type " << (tag & 7);
      break;
    }
  }
  return fields;
}

TEST(MessagesTest, SchemaKeepsTheServersNumbersAndEnumValues) {
  const auto* payload = v1::Payload::descriptor();
  EXPECT_EQ(payload->file()->name(), "cnc/v1/messages.proto");
  EXPECT_EQ(payload->file()->package(), "cnc.v1");
  const std::vector<std::string> order = {"EnrollRequest", "Query",  "QueryResult",  "AgentInfo",
                                          "Payload",       "Header", "SealedMessage"};
  ASSERT_EQ(payload->file()->message_type_count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(payload->file()->message_type(i)->name(), order[i]);

  struct Field {
    const google::protobuf::Descriptor* message;
    const char* name;
    int number;
    google::protobuf::FieldDescriptor::Type type;
    bool repeated;
  };
  using T = google::protobuf::FieldDescriptor;
  const Field fields[] = {
      {v1::EnrollRequest::descriptor(), "csr", 1, T::TYPE_BYTES, false},
      {v1::Query::descriptor(), "id", 1, T::TYPE_STRING, false},
      {v1::Query::descriptor(), "query", 2, T::TYPE_STRING, false},
      {v1::QueryResult::descriptor(), "id", 1, T::TYPE_STRING, false},
      {v1::QueryResult::descriptor(), "results", 2, T::TYPE_BYTES, true},
      {v1::QueryResult::descriptor(), "success", 3, T::TYPE_BOOL, false},
      {v1::QueryResult::descriptor(), "error", 4, T::TYPE_STRING, false},
      {v1::QueryResult::descriptor(), "status", 5, T::TYPE_ENUM, false},
      {v1::AgentInfo::descriptor(), "name", 1, T::TYPE_STRING, false},
      {v1::AgentInfo::descriptor(), "hostname", 2, T::TYPE_STRING, false},
      {v1::AgentInfo::descriptor(), "version", 3, T::TYPE_STRING, false},
      {v1::AgentInfo::descriptor(), "os_family", 4, T::TYPE_STRING, false},
      {v1::AgentInfo::descriptor(), "roles", 5, T::TYPE_STRING, true},
      {v1::Payload::descriptor(), "timestamp", 1, T::TYPE_INT64, false},
      {v1::Payload::descriptor(), "intake_key", 2, T::TYPE_STRING, false},
      {v1::Payload::descriptor(), "agent_info", 3, T::TYPE_MESSAGE, false},
      {v1::Payload::descriptor(), "message_type", 4, T::TYPE_ENUM, false},
      {v1::Payload::descriptor(), "compressed_message", 5, T::TYPE_BYTES, false},
      {v1::Header::descriptor(), "source", 1, T::TYPE_STRING, false},
      {v1::Header::descriptor(), "public_key", 2, T::TYPE_BYTES, false},
      {v1::Header::descriptor(), "nonce", 3, T::TYPE_BYTES, false},
      {v1::Header::descriptor(), "hkdf_salt", 4, T::TYPE_BYTES, false},
      {v1::Header::descriptor(), "payload_iv", 5, T::TYPE_BYTES, false},
      {v1::Header::descriptor(), "transaction", 6, T::TYPE_STRING, false},
      {v1::SealedMessage::descriptor(), "version", 1, T::TYPE_UINT32, false},
      {v1::SealedMessage::descriptor(), "header", 2, T::TYPE_BYTES, false},
      {v1::SealedMessage::descriptor(), "payload", 3, T::TYPE_BYTES, false},
      {v1::SealedMessage::descriptor(), "signature", 4, T::TYPE_BYTES, false},
  };
  for (const auto& f : fields) {
    const auto* fd = f.message->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr) << f.message->name() << "." << f.name;
    EXPECT_EQ(fd->number(), f.number) << f.name;
    EXPECT_EQ(fd->type(), f.type) << f.name;
    EXPECT_EQ(fd->is_repeated(), f.repeated) << f.name;
  }
  EXPECT_EQ(v1::QueryResult::QUERY_STATUS_RUNNING, 4);
  EXPECT_EQ(v1::QueryResult::QUERY_STATUS_ERROR, 7);
  EXPECT_EQ(v1::QueryResult::QueryStatus_descriptor()->value_count(), 8);
  EXPECT_EQ(v1::Payload::MESSAGE_TYPE_EMPTY, 2);
  EXPECT_EQ(v1::Payload::MESSAGE_TYPE_QUERY_RESULT, 4);
  EXPECT_EQ(v1::Payload::MessageType_descriptor()->value_count(), 5);
}

TEST(MessagesTest, ZeroValuedFieldsAreNotWritten) {
  v1::Payload empty;
  empty.set_timestamp(1700000000000000000);
  empty.set_intake_key("key");
  empty.mutable_agent_info()->set_os_family("windows");
  empty.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
  EXPECT_EQ(topLevelFields(empty.SerializeAsString()), (std::vector<int>{1, 2, 3, 4}));

  v1::QueryResult running;
  running.set_id("q1");
  running.set_success(false);
  running.set_status(v1::QueryResult::QUERY_STATUS_RUNNING);
  EXPECT_EQ(topLevelFields(running.SerializeAsString()), (std::vector<int>{1, 5}));
}

TEST(MessagesTest, ReceivedHeaderMayNotReserialiseToTheSameBytes) {
  // Fields out of order and an unknown field 9: parsing succeeds, re-serialising changes the bytes,
  // which is why signatures are checked over the bytes as received.
  std::string wire;
  wire += std::string("\x32\x02t1", 4);   // transaction = "t1" (field 6)
  wire += std::string("\x0a\x01s", 3);    // source = "s" (field 1)
  wire += std::string("\x4a\x03xyz", 5);  // unknown field 9
  v1::Header header;
  ASSERT_TRUE(header.ParseFromString(wire));
  EXPECT_EQ(header.source(), "s");
  EXPECT_EQ(header.transaction(), "t1");
  EXPECT_NE(header.SerializeAsString(), wire);
}

TEST(CompressTest, RoundTripsAtLevelOne) {
  v1::Query query;
  query.set_id("42");
  query.set_query(std::string(5000, 'a') + "SELECT * FROM exec()");
  const std::string raw = query.SerializeAsString();
  auto compressed = CompressPayload(raw);
  ASSERT_TRUE(compressed.ok()) << compressed.error().Message();
  // RFC 1950 header: deflate with a 32 KiB window (0x78), level "fastest" in FLEVEL (0x01).
  ASSERT_GE(compressed->size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>((*compressed)[0]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>((*compressed)[1]), 0x01);
  EXPECT_LT(compressed->size(), raw.size());
  auto back = DecompressPayload(*compressed);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, raw);

  auto empty = CompressPayload("");
  ASSERT_TRUE(empty.ok());
  auto emptyBack = DecompressPayload(*empty);
  ASSERT_TRUE(emptyBack.ok());
  EXPECT_EQ(*emptyBack, "");
}

TEST(CompressTest, LargePayloadSpansManyOutputChunks) {
  std::string raw;
  for (int i = 0; i < 200000; ++i) raw += std::to_string(i * 7919 % 100003);
  auto compressed = CompressPayload(raw);
  ASSERT_TRUE(compressed.ok());
  auto back = DecompressPayload(*compressed);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, raw);
}

TEST(CompressTest, CorruptStreamsFail) {
  const std::string good = CompressPayload("the quick brown fox jumps over the lazy dog").value();
  std::string badChecksum = good;
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0xff);
  const struct {
    const char* name;
    std::string data;
    const char* fragment;
  } cases[] = {
      {"not zlib", "plain text, no stream", "incorrect header check"},
      {"empty input", "", "unexpected end of stream"},
      {"bad checksum", badChecksum, "incorrect data check"},
      {"truncated", good.substr(0, good.size() - 6), "unexpected end of stream"},
      {"header only", good.substr(0, 2), "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    auto out = DecompressPayload(c.data);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_NE(out.error().Message().find(c.fragment), std::string::npos)
        << c.name << ": " << out.error().Message();
  }
}

TEST(CompressTest, NoMoreThanTheLimitIsInflated) {
  const std::string big(size_t{1} << 20, 'a');  // under 5 KiB once compressed
  const std::string compressed = CompressPayload(big).value();
  ASSERT_LT(compressed.size(), size_t{5} << 10);
  EXPECT_EQ(DecompressPayload(compressed, big.size()).value(), big);
  auto over = DecompressPayload(compressed, big.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "zlib: decompressed payload exceeds the limit of 1048575 bytes");
  EXPECT_EQ(kDefaultMaxMessageSize, size_t{16} << 20);
}

TEST(CompressTest, DictionaryStreamsAreRefused) {
  // FDICT set: a preset dictionary is never agreed on this channel.
  const std::string withDict("\x78\xbb\x00\x00\x00\x01\x03\x00\x00\x00\x00\x01", 12);
  auto out = DecompressPayload(withDict);
  ASSERT_FALSE(out.ok());
}

}  // namespace
}  // namespace ostrel::agent::cnc
