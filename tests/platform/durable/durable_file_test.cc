#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/file_identity.h"
#include "platform/whole_file.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-durable-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(DurableFileTest, TheFinalNameAppearsWithEveryByteAndTheModeAndNoTemporaryIsLeft) {
  const mode_t old = umask(077);  // the requested mode wins over a narrower umask
  const DurableWriteResult res = WriteFileDurably(path("a.json"), path("a.json.tmp"), "[\"x\"]", 0644);
  umask(old);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(read(dir_ / "a.json"), "[\"x\"]");
  struct stat st {};
  ASSERT_EQ(stat(path("a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "a.json.tmp"));

  // A second write replaces the content whole.
  ASSERT_FALSE(WriteFileDurably(path("a.json"), path("a.json.tmp"), "[]", 0600).err);
  EXPECT_EQ(read(dir_ / "a.json"), "[]");
}

TEST_F(DurableFileTest, FailuresLeaveNeitherNameBehind) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string path, temp;
  };
  const Case cases[] = {
      {"temporary name in a missing directory", [](const fs::path&) {}, path("b.json"),
       (dir_ / "missing" / "b.json.tmp").string()},
      // rename refuses to replace a non-empty directory
      {"final name is a non-empty directory",
       [](const fs::path& d) { fs::create_directories(d / "c.json" / "inside"); }, path("c.json"),
       path("c.json.tmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(dir_);
    const DurableWriteResult res = WriteFileDurably(c.path, c.temp, "data", 0644);
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.renamed);
    EXPECT_FALSE(fs::exists(c.temp));
    EXPECT_FALSE(fs::is_regular_file(c.path));
  }
  // The cause is the platform's file sentinel where one applies.
  const DurableWriteResult missing =
      WriteFileDurably(path("d.json"), (dir_ / "missing" / "d.json.tmp").string(), "x", 0644);
  EXPECT_TRUE(core::Is(missing.err, ErrFileNotFound())) << missing.err.Message();
}

// Files that /proc-like systems report with no size are read to their end like any other.
TEST_F(DurableFileTest, ReadWholeFileReadsEveryByteAndNamesWhatFailed) {
  for (const std::string& content : {std::string(), std::string("one line\n"), std::string(200'000, 'x')}) {
    std::ofstream(dir_ / "f", std::ios::binary | std::ios::trunc) << content;
    auto got = ReadWholeFile(path("f"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, content);
    std::string appended = "before:";
    ASSERT_TRUE(AppendWholeFile(path("f"), appended).Ok());
    EXPECT_EQ(appended, "before:" + content);
  }
  auto proc = ReadWholeFile("/proc/self/status");
  ASSERT_TRUE(proc.ok());
  EXPECT_NE(proc->find("\nPid:"), std::string::npos);
  std::string procAppended = "before:";
  ASSERT_TRUE(AppendWholeFile("/proc/self/status", procAppended).Ok());
  EXPECT_EQ(procAppended.rfind("before:Name:", 0), 0u);
  EXPECT_NE(procAppended.find("\nPid:"), std::string::npos);

  auto missing = ReadWholeFile(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + path("missing") + ": No such file or directory");
  EXPECT_EQ(missing.error().Code(), ENOENT);
  EXPECT_TRUE(core::Is(missing.error(), ErrFileNotFound()));
  std::string untouched = "before:";
  EXPECT_FALSE(AppendWholeFile(path("missing"), untouched).Ok());
  EXPECT_EQ(untouched, "before:");
}

}  // namespace
}  // namespace ostrel::platform
