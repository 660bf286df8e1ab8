#pragma once
// A scratch OSTREL_ROOT per test: directories recomputed under it, the store emptied, the bound
// environment variables cleared and the working directory moved into the scratch tree (the store
// searches it).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/config/config.h"

namespace ostrel::agent::config::testing {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    for (const char* name : {"SERVERURL", "INTAKEBATCHURL", "CNCENABLED"}) unsetenv(name);
    InitDirectories();
    ResetForTest();
    previousCwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(root_ / "cwd");
    std::filesystem::current_path(root_ / "cwd");
  }
  void TearDown() override {
    std::filesystem::current_path(previousCwd_);
    for (const char* name : {"SERVERURL", "INTAKEBATCHURL", "CNCENABLED"}) unsetenv(name);
    ResetForTest();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path primary() const { return std::filesystem::path(ConfigDirectory()) / "config.yaml"; }
  std::filesystem::path backup() const {
    return std::filesystem::path(BackupConfigDirectory()) / "config.yaml";
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::filesystem::perms mode(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
  }

  std::filesystem::path root_;
  std::filesystem::path previousCwd_;
};

}  // namespace ostrel::agent::config::testing
