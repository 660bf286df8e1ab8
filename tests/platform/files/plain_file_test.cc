#include "platform/plain_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

#include "platform/private_file.h"
#include "platform/whole_file.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

class PlainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ostrel-plain-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& p) {
    auto r = ReadWholeFile(p);
    return r.ok() ? *r : "<unreadable>";
  }
  static void write(const std::string& p, OpenMode how, std::string_view data) {
    PlainFile f;
    ASSERT_EQ(f.Open(p, how), 0) << p;
    size_t written = 0;
    ASSERT_EQ(f.WriteAll(data, written), 0);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(f.Close(), 0);
  }

  fs::path dir_;
};

TEST_F(PlainFileTest, ExclusiveCreateNeverTouchesAnExistingFile) {
  const std::string p = path("backup.yaml");
  write(p, OpenMode::kWriteExclusive, "first");
  PlainFile again;
  const int code = again.Open(p, OpenMode::kWriteExclusive);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(IsExistsCode(code)) << SystemErrorText(code);
  EXPECT_FALSE(again.IsOpen());
  EXPECT_EQ(contents(p), "first");
}

TEST_F(PlainFileTest, TruncateAppendAndRead) {
  const std::string p = path("log.txt");
  write(p, OpenMode::kWriteTruncate, "a long first content");
  write(p, OpenMode::kWriteTruncate, "one");
  write(p, OpenMode::kAppend, "+two");
  EXPECT_EQ(contents(p), "one+two");
  write(p, OpenMode::kAppendNew, "new");
  write(p, OpenMode::kAppend, "+more");
  EXPECT_EQ(contents(p), "new+more");

  PlainFile in;
  ASSERT_EQ(in.Open(p, OpenMode::kRead), 0);
  FileStatus st;
  ASSERT_EQ(in.Stat(st), 0);
  EXPECT_EQ(st.mode & kModeTypeMask, kModeRegular);
  EXPECT_EQ(st.size, 8);
  std::string got;
  char buf[3];
  for (;;) {
    size_t n = 0;
    ASSERT_EQ(in.Read(buf, sizeof buf, n), 0);
    if (n == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "new+more");
}

TEST_F(PlainFileTest, StatTellsFilesFromDirectoriesAndSameFiles) {
  const std::string p = path("f");
  write(p, OpenMode::kWriteTruncate, "x");
  FileStatus a, b, d;
  ASSERT_EQ(StatPath(p, a), 0);
  ASSERT_EQ(StatPath(p, b), 0);
  EXPECT_EQ(a.mode & kModeTypeMask, kModeRegular);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.inode, b.inode);
  ASSERT_EQ(StatPath(dir_.string(), d), 0);
  EXPECT_EQ(d.mode & kModeTypeMask, kModeDirectory);
  EXPECT_FALSE(a.device == d.device && a.inode == d.inode);

  FileStatus none;
  const int code = StatPath(path("missing"), none);
  EXPECT_TRUE(IsNotFoundCode(code)) << code;
  PlainFile f;
  EXPECT_TRUE(IsNotFoundCode(f.Open(path("missing"), OpenMode::kRead)));
  EXPECT_TRUE(IsNotFoundCode(f.Open(path("missing"), OpenMode::kAppend)));
}

TEST_F(PlainFileTest, MakeDirectoryReportsAnExistingOne) {
  const std::string p = path("sub");
  EXPECT_EQ(MakeDirectory(p, 0700), 0);
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(IsExistsCode(MakeDirectory(p, 0700)));
  EXPECT_TRUE(IsNotFoundCode(MakeDirectory(path("no/such"), 0700)));
}

TEST_F(PlainFileTest, OwnerOnlyFileKeepsOrReplacesAndLeavesNoTemporary) {
  const std::string p = path("key.pem");
  ASSERT_FALSE(WriteOwnerOnlyFile(p, "one", true));
  const core::Error kept = WriteOwnerOnlyFile(p, "two", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.Code(), EEXIST) << kept.Message();
  EXPECT_EQ(contents(p), "one");
  ASSERT_FALSE(WriteOwnerOnlyFile(p, "three", false));
  EXPECT_EQ(contents(p), "three");
  std::string names;
  for (const auto& e : fs::directory_iterator(dir_)) names += e.path().filename().string() + " ";
  EXPECT_EQ(names, "key.pem ");
}

}  // namespace
}  // namespace ostrel::platform
