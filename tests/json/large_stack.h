#pragma once
// Runs a test body on a thread with a large stack: values nested ten thousand levels deep are
// walked recursively, and sanitizer builds use several times the stack of a release build.

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace ostrel::json::test {

inline void RunWithLargeStack(const std::function<void()>& body, size_t stackBytes = size_t{512} << 20) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace ostrel::json::test
