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

// Whole blocks are decoded, yet the position after every line stays exact, whatever the buffer
// size: characters cut by the end of a read, surrogate pairs, invalid units and a missing final
// newline included.
TEST(LineReaderTest, DecodedLinesEndAtTheirExactSourcePositions) {
  auto utf16 = [](std::u16string_view text, bool le) {
    std::string out;
    for (char16_t u : text) {
      const char lo = static_cast<char>(u & 0xFF);
      const char hi = static_cast<char>(u >> 8);
      out += le ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  const std::u16string text =
      u"\uFEFFplain\nh\u00E9 \u20AC \U0001F600\n\xD800x\n\n" + std::u16string(300, u'a') +
      // Long ASCII runs broken by units that are not ASCII by their high byte only, or their low one.
      u"\n0123456789abcdefghij\u0100klmnopqrstuvwxyz0123456789\u00FF.\nend";
  const std::vector<std::string> want = {"plain\n",
                                         "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n",
                                         "\xEF\xBF\xBDx\n",
                                         "\n",
                                         std::string(300, 'a') + "\n",
                                         "0123456789abcdefghij\xC4\x80klmnopqrstuvwxyz0123456789\xC3\xBF.\n",
                                         "end"};
  struct Case {
    std::string charset;
    std::string bytes;
    size_t unit;
  } cases[] = {
      {"UTF-16LE", utf16(text, true), 2},
      {"UTF-16BE", utf16(text, false), 2},
      {"UTF-16", utf16(text, false), 2},  // through iconv, byte order from the mark
  };
  for (const Case& c : cases) {
    for (size_t bufferSize : {16, 17, 40, 4096}) {
      SCOPED_TRACE(c.charset + " buffer " + std::to_string(bufferSize));
      testing::TempDir dir;
      const std::string path = dir.File("x");
      testing::WriteFile(path, c.bytes);
      auto file = platform::OpenFile(path, platform::kOpenReadOnly, 0);
      ASSERT_TRUE(file.ok());
      auto decoder = Decoder::New(c.charset);
      ASSERT_TRUE(decoder.ok());
      LineReader reader(**file, std::move(*decoder), bufferSize, int64_t{0});
      int64_t units = 0;
      for (const std::string& w : want) {
        std::string line;
        core::Error err;
        const auto st = reader.ReadLine(line, err);
        ASSERT_EQ(st, w.back() == '\n' ? LineReader::Status::kLine : LineReader::Status::kEof);
        EXPECT_EQ(line, w);
        // Units of the text up to and including this line's newline (the mark counts too).
        units = static_cast<int64_t>(w.back() == '\n' ? text.find(u'\n', static_cast<size_t>(units)) + 1
                                                      : text.size());
        EXPECT_EQ(reader.Position(), units * static_cast<int64_t>(c.unit));
      }
    }
  }
}

TEST(EncodingTest, NewlineOfEachSetIsItsEncodedLineFeed) {
  struct Case {
    std::string charset;
    std::string newline;
  } cases[] = {
      {"UTF-16LE", std::string("\n\0", 2)},
      {"UTF-16BE", std::string("\0\n", 2)},
      {"UTF-32LE", std::string("\n\0\0\0", 4)},
      {"SHIFT_JIS", "\n"},
      {"ISO-8859-1", "\n"},
  };
  for (const Case& c : cases) {
    auto d = Decoder::New(c.charset);
    ASSERT_TRUE(d.ok()) << c.charset;
    EXPECT_EQ((*d)->Newline(), c.newline) << c.charset;
  }
}

}  // namespace
}  // namespace ostrel::tail
