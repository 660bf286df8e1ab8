// libcurl, opened the first time the process calls it.
//
// ostrel-agent is one executable for every role, and most runs never make an HTTP request (a local
// `query`, `--version`, the service commands). Linked the ordinary way, libcurl.so.4 makes the
// dynamic loader map some two dozen further shared objects at every start (HTTP/2, IDN, SSH, PSL,
// Kerberos, LDAP, GnuTLS, compression...), which costs about a third of the start-up time. Windows
// linkers can defer a DLL until its first call; GNU ld cannot, so this file does the same by hand.
//
// It defines, with libcurl's own prototypes, exactly the libcurl functions the project calls. The
// first call of any of them opens libcurl.so.4 and resolves every one of them at once, so a missing
// or incomplete library is reported at that moment, whichever function came first (library.h).
//
// The variadic setters cannot pass their `...` on, so each reads its single argument with the
// type libcurl reads for that option and passes it on with that type.
//
// Thread safety: every function may be called from any thread; the library is opened once
// (std::call_once) and kept open for the life of the process.

#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

#include "platform/on_demand/library.h"

namespace {

namespace platform = ostrel::platform;

// Every libcurl function the project calls; keep in step with the definitions below.
#define OSTREL_LIBCURL_FUNCTIONS(X) \
  X(curl_global_init)               \
  X(curl_global_cleanup)            \
  X(curl_easy_init)                 \
  X(curl_easy_setopt)               \
  X(curl_easy_perform)              \
  X(curl_easy_getinfo)              \
  X(curl_easy_reset)                \
  X(curl_easy_cleanup)              \
  X(curl_easy_strerror)             \
  X(curl_slist_append)              \
  X(curl_slist_free_all)            \
  X(curl_share_init)                \
  X(curl_share_setopt)              \
  X(curl_share_cleanup)             \
  X(curl_multi_init)                \
  X(curl_multi_setopt)              \
  X(curl_multi_add_handle)          \
  X(curl_multi_remove_handle)       \
  X(curl_multi_perform)             \
  X(curl_multi_poll)                \
  X(curl_multi_wakeup)              \
  X(curl_multi_info_read)           \
  X(curl_multi_cleanup)             \
  X(curl_url)                       \
  X(curl_url_set)                   \
  X(curl_url_get)                   \
  X(curl_url_cleanup)               \
  X(curl_free)                      \
  X(curl_version_info)

struct Libcurl {
#define OSTREL_LIBCURL_POINTER(name) decltype(&::name) name = nullptr;
  OSTREL_LIBCURL_FUNCTIONS(OSTREL_LIBCURL_POINTER)
#undef OSTREL_LIBCURL_POINTER
};

constexpr char kLibrary[] = "libcurl.so.4";

void openLibcurl(Libcurl& lib) {
  void* handle = platform::OpenLibraryOrExit(kLibrary);
#define OSTREL_LIBCURL_RESOLVE(name) \
  lib.name = reinterpret_cast<decltype(lib.name)>(platform::SymbolOrExit(handle, kLibrary, #name));
  OSTREL_LIBCURL_FUNCTIONS(OSTREL_LIBCURL_RESOLVE)
#undef OSTREL_LIBCURL_RESOLVE
}

const Libcurl& libcurl() {
  static Libcurl lib;
  static std::once_flag once;
  std::call_once(once, [] { openLibcurl(lib); });
  return lib;
}

// Any function pointer: all have one representation here, and libcurl casts to the exact type.
using AnyFunction = void (*)();

// Easy and multi options carry their argument's type in the option number (CURLOPTTYPE_*).
template <typename Setter, typename Handle, typename Option>
auto forwardOption(Setter set, Handle* handle, Option option, va_list args) {
  switch (static_cast<long>(option) / 10000 * 10000) {
    case CURLOPTTYPE_LONG:  // also CURLOPTTYPE_VALUES
      return set(handle, option, va_arg(args, long));
    case CURLOPTTYPE_FUNCTIONPOINT:
      return set(handle, option, va_arg(args, AnyFunction));
    case CURLOPTTYPE_OFF_T:
      return set(handle, option, va_arg(args, curl_off_t));
    default:  // OBJECTPOINT, STRINGPOINT, SLISTPOINT, CBPOINT, BLOB; unknown ones are refused by libcurl
      return set(handle, option, va_arg(args, void*));
  }
}

}  // namespace

#undef OSTREL_LIBCURL_FUNCTIONS

// libcurl declares its variadic calls after an enum parameter; the forwarders must keep that
// prototype, which clang flags because an enum may be promoted. libcurl's own definitions do the same.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return libcurl().curl_global_init(flags); }

void curl_global_cleanup(void) { libcurl().curl_global_cleanup(); }

CURL* curl_easy_init(void) { return libcurl().curl_easy_init(); }

// The parentheses keep <curl/curl.h>'s function-like macro of the same name out of the way.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLcode code = forwardOption(libcurl().curl_easy_setopt, curl, option, args);
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) { return libcurl().curl_easy_perform(curl); }

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return libcurl().curl_easy_getinfo(curl, info, out);
}

void curl_easy_reset(CURL* curl) { libcurl().curl_easy_reset(curl); }

void curl_easy_cleanup(CURL* curl) { libcurl().curl_easy_cleanup(curl); }

const char* curl_easy_strerror(CURLcode code) { return libcurl().curl_easy_strerror(code); }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return libcurl().curl_slist_append(list, text);
}

void curl_slist_free_all(struct curl_slist* list) { libcurl().curl_slist_free_all(list); }

CURLSH* curl_share_init(void) { return libcurl().curl_share_init(); }

// Share options have no type in their number; libcurl reads them as listed here.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  const auto set = libcurl().curl_share_setopt;
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = set(share, option, va_arg(args, int));  // a curl_lock_data, promoted
      break;
    case CURLSHOPT_LOCKFUNC:
      code = set(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      code = set(share, option, va_arg(args, curl_unlock_function));
      break;
    default:  // CURLSHOPT_USERDATA; unknown ones are refused by libcurl
      code = set(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return libcurl().curl_share_cleanup(share); }

CURLM* curl_multi_init(void) { return libcurl().curl_multi_init(); }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLMcode code = forwardOption(libcurl().curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return libcurl().curl_multi_add_handle(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return libcurl().curl_multi_remove_handle(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return libcurl().curl_multi_perform(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return libcurl().curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMcode curl_multi_wakeup(CURLM* multi) { return libcurl().curl_multi_wakeup(multi); }

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return libcurl().curl_multi_info_read(multi, msgs_in_queue);
}

CURLMcode curl_multi_cleanup(CURLM* multi) { return libcurl().curl_multi_cleanup(multi); }

CURLU* curl_url(void) { return libcurl().curl_url(); }

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  return libcurl().curl_url_set(url, what, part, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  return libcurl().curl_url_get(url, what, part, flags);
}

void curl_url_cleanup(CURLU* url) { libcurl().curl_url_cleanup(url); }

void curl_free(void* p) { libcurl().curl_free(p); }

curl_version_info_data* curl_version_info(CURLversion age) { return libcurl().curl_version_info(age); }

}  // extern "C"
