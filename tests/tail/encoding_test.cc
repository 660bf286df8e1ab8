#include "tail/encoding.h"

#include <gtest/gtest.h>

#include "platform/file_watch_open.h"
#include "tail/line_reader.h"
#include "tail_support.h"

namespace ostrel::tail {
namespace {

TEST(EncodingTest, DetectionFallsBackToUTF8UnlessItIsReliable) {
  struct Case {
    std::string sample;
    std::string want;
  } cases[] = {
      {"", "UTF-8"},
      {"plain ascii log line\n", "UTF-8"},
      {"caf\xC3\xA9 na\xC3\xAFve d\xC3\xA9j\xC3\xA0 vu\n", "UTF-8"},
      {std::string("\xFF\xFEh\0i\0\n\0", 8), "UTF-16LE"},
      {std::string("\xFE\xFF\0h\0i\0\n", 8), "UTF-16BE"},
      {"caf\xE9 na\xEFve d\xE9j\xE0 vu, le th\xE9\xE2tre est ferm\xE9\n", "ISO-8859-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectEncoding(c.sample), c.want) << c.sample;
}

TEST(EncodingTest, LookupKnowsIANANamesInAnyCase) {
  EXPECT_TRUE(LookupEncoding("UTF-16LE").Ok());
  EXPECT_TRUE(LookupEncoding("windows-1252").Ok());
  EXPECT_EQ(LookupEncoding("bogus").Message(), "unknown character set \"bogus\"");
  EXPECT_TRUE(IsUTF8("utf-8"));
  EXPECT_FALSE(IsUTF8("UTF-16"));
}

TEST(LineReaderTest, DecodedReadingKnowsTheFileBytesStillUnread) {
  testing::TempDir dir;
  const std::string path = dir.File("x");
  // Shift_JIS: two-byte characters, one broken byte pair, and a final line without newline.
  testing::WriteFile(path, "\x82\xA0\n\xFF\nend");
  auto file = platform::OpenFile(path, platform::kOpenReadOnly, 0);
  ASSERT_TRUE(file.ok());
  auto decoder = Decoder::New("SHIFT_JIS");
  ASSERT_TRUE(decoder.ok());
  LineReader reader(**file, std::move(*decoder), 16, int64_t{0});
  core::Error err;
  std::string line;
  ASSERT_EQ(reader.ReadLine(line, err), LineReader::Status::kLine);
  EXPECT_EQ(line, "\xE3\x81\x82\n");
  EXPECT_EQ(reader.Unconsumed(), 8 - 3);
  EXPECT_EQ(reader.Position(), 3);
  line.clear();
  ASSERT_EQ(reader.ReadLine(line, err), LineReader::Status::kLine);
  EXPECT_EQ(line, "\xEF\xBF\xBD\n") << "an invalid byte becomes U+FFFD";
  EXPECT_EQ(reader.Unconsumed(), 8 - 5);
  line.clear();
  EXPECT_EQ(reader.ReadLine(line, err), LineReader::Status::kEof);
  EXPECT_EQ(line, "end");
  EXPECT_EQ(reader.Unconsumed(), 0);
}

}  // namespace
}  // namespace ostrel::tail
