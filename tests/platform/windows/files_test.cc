#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/error.h"
#include "platform/durable_file.h"
#include "platform/file_identity.h"
#include "platform/file_metadata.h"
#include "platform/whole_file.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ostrel-files-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return utf8(dir_ / fs::u8path(name)); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / fs::u8path(name), std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(WindowsFilesTest, DurableWriteReplacesTheFinalNameWholeAndLeavesNoTemporary) {
  for (const bool flushDirectory : {true, false}) {
    SCOPED_TRACE(flushDirectory);
    put("a.json", "old content, longer than the new");
    const DurableWriteResult res =
        WriteFileDurably(path("a.json"), path("a.json.tmp"), "[\"x\"]", 0644, flushDirectory);
    ASSERT_FALSE(res.err) << res.err.Message();
    auto back = ReadWholeFile(path("a.json"));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, "[\"x\"]");
    EXPECT_FALSE(fs::exists(dir_ / "a.json.tmp"));
  }
}

TEST_F(WindowsFilesTest, DurableWriteFailuresLeaveNeitherName) {
  fs::create_directories(dir_ / "c.json" / "inside");  // a non-empty directory is never replaced
  struct Case {
    const char* what;
    std::string final, temp;
    bool notFound;
  };
  const Case cases[] = {
      {"temporary name in a missing directory", path("b.json"), path("missing\\b.json.tmp"), true},
      {"final name is a non-empty directory", path("c.json"), path("c.json.tmp"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DurableWriteResult res = WriteFileDurably(c.final, c.temp, "data", 0644);
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.renamed);
    EXPECT_FALSE(fs::exists(fs::u8path(c.temp)));
    EXPECT_FALSE(fs::is_regular_file(fs::u8path(c.final)));
    EXPECT_EQ(core::Is(res.err, ErrFileNotFound()), c.notFound) << res.err.Message();
    EXPECT_TRUE(res.err.Code().has_value());
  }
}

TEST_F(WindowsFilesTest, WholeFileReadsEveryByteAndAppendsOnlyOnSuccess) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""},
               {"crlf",
                "a\r\nb\n\x1a"
                "c"},
               {"big", big},
               {"\xc3\xa9t\xc3\xa9.txt", "utf-8 name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.bytes);
    std::string out = "prefix:";
    ASSERT_FALSE(AppendWholeFile(path(c.name), out));
    EXPECT_EQ(out, "prefix:" + c.bytes);
  }
  std::string out = "kept";
  const core::Error err = AppendWholeFile(path("absent"), out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrFileNotFound()));
  EXPECT_EQ(err.Message().rfind("open " + path("absent") + ": ", 0), 0u) << err.Message();
  EXPECT_EQ(out, "kept");
}

TEST_F(WindowsFilesTest, IdentityFollowsTheFileAcrossRenamesAndTellsFilesApart) {
  put("one", "12345");
  put("two", "x");
  auto one = StatFile(path("one"));
  auto two = StatFile(path("two"));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size, 5);
  EXPECT_FALSE(SameFile(*one, *two));
  fs::rename(dir_ / "one", dir_ / "one.1");
  auto renamed = StatFile(path("one.1"));
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(SameFile(*one, *renamed));
  // The modification time is the file system's, in the Unix epoch: within a day of now.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(now - renamed->modTimeNanos), int64_t{86400} * 1000000000);

  auto gone = StatFile(path("one"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), ErrFileNotFound()));
  EXPECT_EQ(gone.error().Message().rfind("stat " + path("one") + ": ", 0), 0u) << gone.error().Message();
}

TEST_F(WindowsFilesTest, MetadataTellsDirectoriesReadOnlyFilesAndOwners) {
  put("ro", "abc");
  ASSERT_TRUE(::SetFileAttributesW((dir_ / "ro").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  put("rw", "abcdef");
  const struct {
    std::string name;
    bool directory, readOnly;
    int64_t size;
  } cases[] = {{"ro", false, true, 3}, {"rw", false, false, 6}, {"", true, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = StatFileMetadata(c.name.empty() ? utf8(dir_) : path(c.name));
    ASSERT_TRUE(md) << md.error().Message();
    EXPECT_EQ(md->directory, c.directory);
    EXPECT_EQ(md->readOnly, c.readOnly);
    if (!c.directory) {
      EXPECT_EQ(md->size, c.size);
    }
  }
  ::SetFileAttributesW((dir_ / "ro").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);

  auto owner = FileOwnerSID(path("rw"));
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->rfind("S-1-", 0), 0u) << *owner;
  auto missing = FileOwnerSID(path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrFileNotFound())) << missing.error().Message();
}

}  // namespace
}  // namespace ostrel::platform
