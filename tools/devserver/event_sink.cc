#include "devserver/event_sink.h"

#include <cerrno>
#include <cstring>

#include "core/json_string.h"
#include "json/decoder.h"

namespace ostrel::devserver {

EventSink::EventSink() : file_(stdout), owned_(false) {}

core::Result<std::unique_ptr<EventSink>> EventSink::OpenFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return core::Error::New("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<EventSink>(new EventSink(f, true));
}

EventSink::~EventSink() {
  if (owned_) std::fclose(file_);
}

std::string EventLine(std::string_view event) {
  if (event.find_first_of("\r\n") == std::string_view::npos && !json::Valid(event)) return std::string(event);
  std::string line;
  core::AppendJSONString(line, event, false);
  return line;
}

void EventSink::Write(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& e : events) {
    text += EventLine(e);
    text += '\n';
  }
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace ostrel::devserver
