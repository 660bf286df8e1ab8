#include "agent/logging/service_logger.h"

#include <mutex>

#include "core/log.h"

namespace ostrel::agent::logging {
namespace {

struct Kept {
  std::mutex mu;
  std::shared_ptr<service::Logger> logger;  // guarded by mu
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: a stop may still write to it during exit
  return *k;
}

}  // namespace

std::shared_ptr<service::Logger> ConfigureServiceLogger(service::Service& svc) {
  auto logger = svc.Logger(std::make_shared<service::ErrorQueue>(kServiceLoggerErrorQueueSize));
  if (!logger.ok()) {
    log::Fatal().Err(logger.error()).Msg("Failed to get the service logger");
    return nullptr;
  }
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.logger = *logger;
  return k.logger;
}

std::shared_ptr<service::Logger> ServiceLogger() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  return k.logger;
}

void ResetServiceLoggerForTest() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.logger.reset();
}

}  // namespace ostrel::agent::logging
