#include "tail/util/logger.h"

#include <fmt/chrono.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

namespace ostrel::tail::util {
namespace {

class StderrLogger final : public Logger {
 public:
  void Print(const std::string& message) override {
    const std::string line =
        fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(std::time(nullptr)), message);
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> kLogger = std::make_shared<StderrLogger>();
  return kLogger;
}

void FatalMessage(Logger* logger, const std::string& message) {
  if (!logger) logger = DefaultLogger().get();
  std::ostringstream who;
  who << "thread " << std::this_thread::get_id();
  logger->Print("FATAL -- " + message + "\n" + who.str());
  std::exit(1);
}

}  // namespace ostrel::tail::util
