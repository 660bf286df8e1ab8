// The recorded host's volume table that stands in for the system's drive names here, and the
// file metadata the file provider reports.

#include "platform/volume_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_identity.h"
#include "platform/file_metadata.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

class VolumeNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-volumes-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  void writeTable(const std::string& text) {
    fs::create_directories(root_ / "etw-replay");
    std::ofstream(root_ / "etw-replay" / "volumes.txt") << text;
  }

  fs::path root_;
};

TEST_F(VolumeNamesTest, AnswersFromTheTableBesideTheRecordings) {
  auto volumes = NewVolumeNames(root_);
  auto missing = volumes->DosName("\\Device\\HarddiskVolume3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("volume names are not available: ", 0), 0u)
      << missing.error().Message();
  EXPECT_TRUE(core::Is(missing.error(), ErrFileNotFound()));

  writeTable("# recorded host\n\n\\Device\\HarddiskVolume1\tD:\r\n  \\Device\\HarddiskVolume3   C:  \n");
  EXPECT_EQ(volumes->DosName("\\Device\\HarddiskVolume3").value_or(""), "C:");
  EXPECT_EQ(volumes->DosName("\\Device\\HarddiskVolume1").value_or(""), "D:");
  auto unknown = volumes->DosName("\\Device\\HarddiskVolume2");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "no drive name for \\Device\\HarddiskVolume2");

  // Read afresh: a re-mapped volume shows at the next lookup.
  writeTable("\\Device\\HarddiskVolume3 E:\n");
  EXPECT_EQ(volumes->DosName("\\Device\\HarddiskVolume3").value_or(""), "E:");

  writeTable("\\Device\\HarddiskVolume3 E:\n\\Device\\HarddiskVolume4\n");
  auto malformed = volumes->DosName("\\Device\\HarddiskVolume4");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Message(),
            (root_ / "etw-replay" / "volumes.txt").string() + ":2: expected a device name and a drive name");
}

TEST_F(VolumeNamesTest, FileMetadataAndOwner) {
  const fs::path file = root_ / "a.bin";
  std::ofstream(file) << "abc";
  auto meta = StatFileMetadata(file.string());
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_FALSE(meta->directory);
  EXPECT_FALSE(meta->readOnly);
  EXPECT_EQ(meta->size, 3);
  EXPECT_EQ(meta->modTimeNanos, StatFile(file.string())->modTimeNanos);
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_TRUE(StatFileMetadata(file.string())->readOnly);
  EXPECT_TRUE(StatFileMetadata(root_.string())->directory);
  EXPECT_EQ(FileOwnerSID(file.string()).value_or(""), "S-1-22-1-" + std::to_string(getuid()));

  auto gone = StatFileMetadata((root_ / "gone").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(core::Is(gone.error(), ErrFileNotFound()));
  EXPECT_FALSE(FileOwnerSID((root_ / "gone").string()).ok());
}

}  // namespace
}  // namespace ostrel::platform
