#pragma once
// Where the development server shows what arrives: one line per received event, on standard output
// or appended to a file.
//
// Thread-safety: Write is safe from any thread (the HTTP server runs handlers concurrently); the
// lines of one call stay together.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::devserver {

class EventSink {
 public:
  // Standard output.
  EventSink();
  // Appends to `path`, creating it.
  [[nodiscard]] static core::Result<std::unique_ptr<EventSink>> OpenFile(const std::string& path);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Writes each event as one line: as it is when it is one line of valid JSON (an event record),
  // otherwise as a JSON string (a tailed log line, or anything odd).
  void Write(const std::vector<std::string>& events);

 private:
  explicit EventSink(std::FILE* file, bool owned) : file_(file), owned_(owned) {}
  std::mutex mu_;
  std::FILE* file_;
  bool owned_;
};

// The line that EventSink writes for one event.
std::string EventLine(std::string_view event);

}  // namespace ostrel::devserver
