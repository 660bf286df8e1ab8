#include "agent/logstail/offsets_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/log.h"
#include "logstail_test_util.h"

namespace ostrel::agent::logstail {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(OffsetsCacheTest, EncodingIsSortedCompactAndEscapesHTML) {
  const Offsets offsets{{"/var/log/b.log", 7}, {"C:\\logs\\app.log", 10423}, {"/x/<a>&b.log", 0}};
  EXPECT_EQ(EncodeOffsets(offsets),
            R"({"/var/log/b.log":7,"/x/\u003ca\u003e\u0026b.log":0,"C:\\logs\\app.log":10423})");
  EXPECT_EQ(EncodeOffsets({}), "{}");
  auto back = DecodeOffsets(EncodeOffsets(offsets));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, offsets);
}

TEST(OffsetsCacheTest, IdentitiesLiveBesideTheCacheAndRoundTrip) {
  EXPECT_EQ(IdentityCachePath("/etc/ostrel/offsets.json"), "/etc/ostrel/offsets-identity.json");
  EXPECT_EQ(IdentityCachePath("C:\\ProgramData\\offsets.json"), "C:\\ProgramData\\offsets-identity.json");
  const Identities ids{{"/a&b.log", {10, {2049, 18446744073709551615u}}}, {"/c.log", {0, {1, 2}}}};
  EXPECT_EQ(EncodeIdentities(ids),
            R"({"/a\u0026b.log":{"offset":10,"device":2049,"inode":18446744073709551615},)"
            R"("/c.log":{"offset":0,"device":1,"inode":2}})");
  auto back = DecodeIdentities(EncodeIdentities(ids));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ids);
  for (const char* bad : {"[]", R"({"a":1})", R"({"a":{"offset":1,"device":2}})",
                          R"({"a":{"offset":-1,"device":2,"inode":3}})"}) {
    EXPECT_FALSE(DecodeIdentities(bad).ok()) << bad;
  }
}

TEST(OffsetsCacheTest, DecodingRejectsWhatIsNotPathToInteger) {
  for (const char* bad :
       {"", "[]", "{\"a\":1.5}", "{\"a\":\"1\"}", "{\"a\":18446744073709551615}", "{\"a\":1"}) {
    EXPECT_FALSE(DecodeOffsets(bad).ok()) << bad;
  }
  auto neg = DecodeOffsets(R"({"a":-1,"b":9223372036854775807})");
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->at("b"), INT64_MAX);
}

TEST(OffsetsCacheTest, LoadReportsOnlyRealFailures) {
  TempDir dir;
  {
    log::CaptureForTest capture;
    EXPECT_TRUE(LoadOffsetsCache(dir / "offsets.json").empty());
    EXPECT_TRUE(capture.Lines().empty());  // a first start has no cache: nothing to report
  }
  WriteFile(dir / "offsets.json", "{not json");
  {
    log::CaptureForTest capture;
    EXPECT_TRUE(LoadOffsetsCache(dir / "offsets.json").empty());
    EXPECT_EQ(capture.WithMessage("Could not unmarshall offsets from file").size(), 1u);
  }
  std::filesystem::create_directory(dir / "dir.json");
  {
    log::CaptureForTest capture;
    EXPECT_TRUE(LoadOffsetsCache(dir / "dir.json").empty());
    EXPECT_EQ(capture.WithMessage("Could not read offsets cache file").size(), 1u);
  }
}

TEST(OffsetsCacheTest, StoreReplacesAtomicallyWithMode0644) {
  TempDir dir;
  const std::string path = dir / "offsets.json";
  const mode_t old = ::umask(077);
  StoreOffsetsCache(path, {{"/a.log", 5}});
  StoreOffsetsCache(path, {{"/b.log", 6}});
  ::umask(old);
  EXPECT_EQ(ReadFile(path), R"({"/b.log":6})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1)
      << "no temporary file is left behind";
  EXPECT_EQ(LoadOffsetsCache(path), (Offsets{{"/b.log", 6}}));
}

TEST(OffsetsCacheTest, StoreFailureIsLoggedAndKeepsNothingHalfWritten) {
  TempDir dir;
  log::CaptureForTest capture;
  StoreOffsetsCache(dir / "missing-dir/offsets.json", {{"/a.log", 5}});
  EXPECT_EQ(capture.WithMessage("Could not save offsets to file").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

}  // namespace
}  // namespace ostrel::agent::logstail
