#include "agent/utils/panic.h"

#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"

namespace ostrel::agent::utils {

void LogPanicError(const std::exception_ptr& value, std::string_view message) {
  if (!value) {
    log::Error().Msg(message);
    return;
  }
  try {
    std::rethrow_exception(value);
  } catch (const core::PanicError& e) {
    log::Error().Str("error", e.what()).Msg(message);
  } catch (const core::Error& e) {
    log::Error().Stack().Err(e).Msg(message);
  } catch (const std::exception& e) {
    log::Error().Stack().Err(core::Error::New(e.what())).Msg(message);
  } catch (const std::string& s) {
    log::Error().Str("error", s).Msg(message);
  } catch (const char* s) {
    log::Error().Str("error", s ? s : "").Msg(message);
  } catch (...) {
    log::Error().Msg(message);
  }
}

void LoggedRecovery(std::string_view message) {
  if (auto e = std::current_exception()) LogPanicError(e, message);
}

void LoggedPanic(std::string_view message) {
  if (auto e = std::current_exception()) {
    LogPanicError(e, message);
    std::rethrow_exception(e);
  }
}

}  // namespace ostrel::agent::utils
