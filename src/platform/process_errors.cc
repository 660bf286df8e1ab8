// The sentinel errors of process_info.h, shared by every system's binding so that callers compare
// against one value whichever binding produced it.
#include "platform/process_info.h"

namespace ostrel::platform {

const core::Error& ErrProcessNotExist() {
  static const core::Error kErr = core::Error::New("process does not exist");
  return kErr;
}

const core::Error& ErrNotImplemented() {
  static const core::Error kErr = core::Error::New("not implemented yet");
  return kErr;
}

}  // namespace ostrel::platform
