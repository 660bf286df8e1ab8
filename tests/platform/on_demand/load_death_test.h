#pragma once
// What the tests of the libraries opened on first use share: a death-test fixture whose children
// start the test program afresh (so the library is not loaded yet in them), and a way to point
// those children's dynamic loader at a broken copy of the library.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::platform::testing {

inline bool LibraryMapped(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

class LibraryLoadDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// LD_LIBRARY_PATH set to `directory` for the life of the object, then restored.
class ScopedLibraryPath {
 public:
  explicit ScopedLibraryPath(const char* directory) {
    if (const char* saved = std::getenv("LD_LIBRARY_PATH")) previous_ = saved;
    ::setenv("LD_LIBRARY_PATH", directory, 1);
  }
  ~ScopedLibraryPath() {
    if (previous_) {
      ::setenv("LD_LIBRARY_PATH", previous_->c_str(), 1);
    } else {
      ::unsetenv("LD_LIBRARY_PATH");
    }
  }
  ScopedLibraryPath(const ScopedLibraryPath&) = delete;
  ScopedLibraryPath& operator=(const ScopedLibraryPath&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace ostrel::platform::testing
