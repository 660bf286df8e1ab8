#pragma once
// The one place where Windows status codes of the tracing calls become errors. The error carries
// the status as its code, so callers test for a status with Error::Code() anywhere along a chain.

#include <string>

#include "core/error.h"
#include "platform/etw/etw_api.h"

namespace ostrel::platform::etw {

inline std::string StatusText(Status status) {
  switch (status) {
    case 2:
      return "The system cannot find the file specified.";
    case 5:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorBadFormat:
      return "An attempt was made to load a program with an incorrect format.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorMoreData:
      return "More data is available.";
    case kErrorNotFound:
      return "Element not found.";
    case kErrorCancelled:
      return "The operation was canceled by the user.";
    case kErrorWmiInstanceNotFound:
      return "The instance name passed was not recognized as valid by a WMI data provider.";
    case kErrorCtxClosePending:
      return "A close operation is pending on the session.";
    case kErrorEvtInvalidEventData:
      return "The event data raised by the publisher is not compatible with the event template definition "
             "in the publisher's manifest.";
    default:
      return "Windows error " + std::to_string(status);
  }
}

// An error for a failed call; `status` must not be 0.
inline core::Error StatusError(Status status) { return core::Error::WithCode(StatusText(status), status); }

}  // namespace ostrel::platform::etw
