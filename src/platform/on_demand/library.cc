#include "platform/on_demand/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace ostrel::platform {
namespace {

[[noreturn]] void cannotLoad(const char* soname, const char* reason) {
  const std::string line = std::string("ostrel: cannot load ") + soname + ": " +
                           (reason != nullptr ? reason : "unknown error") + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

}  // namespace

void* OpenLibraryOrExit(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) cannotLoad(soname, ::dlerror());
  return library;
}

void* SymbolOrExit(void* library, const char* soname, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) cannotLoad(soname, ::dlerror());
  return symbol;
}

}  // namespace ostrel::platform
