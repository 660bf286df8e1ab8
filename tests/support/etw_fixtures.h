#pragma once
// The replay files written for the ETW providers (tests/fixtures/etw, docs/etw-replay.md).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

inline std::filesystem::path EtwFixtureDir() {
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "fixtures" / "etw";
}

// The lines of tests/fixtures/etw/<name>, blank lines left out.
inline std::vector<std::string> EtwFixtureLines(std::string_view name) {
  const std::filesystem::path path = EtwFixtureDir() / std::string(name);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace ostrel::testing
