#pragma once
// The human-readable console copy of the log: one line per entry,
//   2024-03-05T09:09:10+01:00 INF Batch sent FilePath=C:\x status_code=200 error="bad thing"
// time in local RFC 3339 form with zone, the level's three-letter tag, the message, then the other
// fields as key=value (texts with spaces or quotes are quoted). A line that is not a JSON object is
// copied unchanged.
//
// Thread-safety: Write is safe from any thread; lines are written whole, one at a time.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"

namespace ostrel::agent::logging {

class ConsoleWriter : public log::Writer {
 public:
  // `out` receives each formatted line; standard output when empty.
  explicit ConsoleWriter(std::function<void(std::string_view)> out = {});
  void Write(log::Level level, std::string_view line) override;

  // The console form of one JSON log line (exposed for tests).
  static std::string Format(std::string_view line);

 private:
  std::function<void(std::string_view)> out_;
  std::mutex mu_;
};

}  // namespace ostrel::agent::logging
