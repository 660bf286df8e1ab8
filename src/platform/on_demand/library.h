#pragma once
// Opening a shared library on first use (see libcurl.cc and libcrypto.cc).
//
// A library the agent was built against and cannot find is reported as the dynamic loader reports
// it at start: one line on standard error, then exit status 127. Callers have no error path for
// "the library is absent", so the process ends at once, without running atexit handlers or
// flushing stdio buffers that belong to a process that will not get its library.
//
// Thread-safety: both functions may be called from any thread.

namespace ostrel::platform {

// dlopen(soname, RTLD_NOW | RTLD_LOCAL): every undefined symbol is bound now, so an incomplete
// library fails here rather than at some later call; its symbols take no part in resolving
// anything else. The handle is never closed.
void* OpenLibraryOrExit(const char* soname);

// dlsym(library, name), ending the process when the library lacks it.
void* SymbolOrExit(void* library, const char* soname, const char* name);

}  // namespace ostrel::platform
