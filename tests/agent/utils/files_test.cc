#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/config/config.h"
#include "agent/utils/copy_file.h"
#include "agent/utils/hashes.h"
#include "core/log.h"

namespace ostrel::agent::utils {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("utils-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::ResetForTest();
  }
  void TearDown() override {
    config::ResetForTest();
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
};

TEST_F(FilesTest, HashesMatchKnownVectors) {
  struct Case {
    std::string content;
    Hashes want;
  } cases[] = {
      {"",
       {"d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      {"abc",
       {"900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
      // A million "a": many page-sized reads feeding all three digests.
      {std::string(1000000, 'a'),
       {"7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto h = CalculateFileHashes(write("f" + std::to_string(i++), c.content));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(*h, c.want);
  }
}

TEST_F(FilesTest, ExcludedPathsDirectoriesAndMissingFiles) {
  const std::string file = write("excluded.bin", "abc");
  config::Set("HashesExcludedPaths", core::Value::List{core::Value("/nowhere"), core::Value(dir_.string())});
  EXPECT_TRUE(IsPathExcluded(file));
  EXPECT_FALSE(IsPathExcluded("/other" + file));
  auto h = CalculateFileHashes(file);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, Hashes{});
  config::Set("HashesExcludedPaths", core::Value::List{core::Value(dir_.string() + "/EXCLUDED")});
  EXPECT_FALSE(IsPathExcluded(file));  // byte for byte, case-sensitive

  auto d = CalculateFileHashes(dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "path is a directory");

  log::CaptureForTest capture;
  auto missing = CalculateFileHashes((dir_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(capture.WithMessage("Impossible to read file").size(), 1u);
}

// Neither waits for a writer nor reads without end: only regular files are hashed.
TEST_F(FilesTest, PathsThatAreNotRegularFilesAreRefused) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  for (const std::string& path : {fifo, (dir_ / "link-to-fifo").string(), std::string("/dev/zero")}) {
    auto h = CalculateFileHashes(path);
    ASSERT_FALSE(h.ok()) << path;
    EXPECT_EQ(h.error().Message(), "path is not a regular file") << path;
  }
}

TEST_F(FilesTest, HashCacheStoresSuccessesOnly) {
  bytecache::Config cacheConfig;
  cacheConfig.Shards = 2;
  auto cache = std::move(bytecache::New(core::Context::Background(), cacheConfig).value());
  const std::string file = write("cached.bin", "abc");
  auto first = ComputeHashWithCache(file, *cache);
  ASSERT_TRUE(first.ok());
  // The file changes, but within the cache's life the stored hashes answer.
  write("cached.bin", "changed");
  auto second = ComputeHashWithCache(file, *cache);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(decodeHashes(cache->Get(file).value()).value(), *first);

  log::CaptureForTest capture;
  const std::string missing = (dir_ / "missing").string();
  EXPECT_FALSE(ComputeHashWithCache(missing, *cache).ok());
  EXPECT_FALSE(cache->Get(missing).ok());
  auto lines = capture.WithMessage("Error computing hashes");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"Path\":"), std::string::npos);
}

TEST_F(FilesTest, CopyFile) {
  const std::string src = write("src", "short");
  ::chmod(src.c_str(), 0640);
  const std::string longer = write("longer", "a much longer existing content");
  ASSERT_FALSE(CopyFile(src, longer));
  EXPECT_EQ(read(longer), "short");

  const std::string fresh = (dir_ / "fresh").string();
  ASSERT_FALSE(CopyFile(src, fresh));
  EXPECT_EQ(read(fresh), "short");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_FALSE(CopyFile(src, src));  // same file: nothing to do
  EXPECT_EQ(read(src), "short");

  fs::create_directories(dir_ / "adir");
  EXPECT_EQ(CopyFile((dir_ / "adir").string(), fresh).Message(),
            "CopyFile: non-regular source file adir (\"drwxr-xr-x\")");
  EXPECT_EQ(CopyFile(src, (dir_ / "adir").string()).Message(),
            "CopyFile: non-regular destination file adir (\"drwxr-xr-x\")");
  EXPECT_TRUE(CopyFile((dir_ / "none").string(), fresh));
}

}  // namespace
}  // namespace ostrel::agent::utils
