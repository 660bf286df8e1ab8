#include "service/logger.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace ostrel::service {
namespace {

class ConsoleLogger : public Logger {
 public:
  explicit ConsoleLogger(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  core::Error Error(std::string_view text) override { return line("E: ", text); }
  core::Error Warning(std::string_view text) override { return line("W: ", text); }
  core::Error Info(std::string_view text) override { return line("I: ", text); }
  core::Error ErrorID(uint32_t, std::string_view text) override { return Error(text); }
  core::Error WarningID(uint32_t, std::string_view text) override { return Warning(text); }
  core::Error InfoID(uint32_t, std::string_view text) override { return Info(text); }

 private:
  core::Error line(std::string_view prefix, std::string_view text) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm local = platform::LocalTime(now);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    std::string out;
    out.reserve(prefix.size() + 9 + text.size() + 1);
    out.append(prefix).append(clock).append(text);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    write_(out);
    return {};
  }
  std::function<void(std::string_view)> write_;
};

class SystemLog : public Logger {
 public:
  SystemLog(std::shared_ptr<platform::ServiceManager> manager, std::string source,
            std::shared_ptr<ErrorQueue> errors)
      : manager_(std::move(manager)), source_(std::move(source)), errors_(std::move(errors)) {}
  core::Error Error(std::string_view text) override { return ErrorID(3, text); }
  core::Error Warning(std::string_view text) override { return WarningID(2, text); }
  core::Error Info(std::string_view text) override { return InfoID(1, text); }
  core::Error ErrorID(uint32_t id, std::string_view text) override {
    return report(platform::SystemEventType::kError, id, text);
  }
  core::Error WarningID(uint32_t id, std::string_view text) override {
    return report(platform::SystemEventType::kWarning, id, text);
  }
  core::Error InfoID(uint32_t id, std::string_view text) override {
    return report(platform::SystemEventType::kInformation, id, text);
  }

 private:
  core::Error report(platform::SystemEventType type, uint32_t id, std::string_view text) {
    core::Error err = manager_->ReportEvent(source_, type, id, std::string(text));
    if (err && errors_) (void)errors_->TrySend(err);
    return err;
  }
  const std::shared_ptr<platform::ServiceManager> manager_;
  const std::string source_;
  const std::shared_ptr<ErrorQueue> errors_;
};

}  // namespace

std::shared_ptr<Logger> NewConsoleLogger(std::function<void(std::string_view)> write) {
  return std::make_shared<ConsoleLogger>(std::move(write));
}

core::Result<std::shared_ptr<Logger>> NewSystemLogger(std::shared_ptr<platform::ServiceManager> manager,
                                                      std::string source,
                                                      std::shared_ptr<ErrorQueue> errors) {
  if (!manager) return ErrNoServiceSystem;
  return std::shared_ptr<Logger>(
      std::make_shared<SystemLog>(std::move(manager), std::move(source), std::move(errors)));
}

}  // namespace ostrel::service
