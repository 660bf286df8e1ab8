#pragma once
// A scripted volume table for tests of the callers of VolumeNames: device names answer with the
// drive names set for them, others fail; lookups can be scripted to fail or throw, and are counted.
//
// Thread-safety: safe from any thread (one mutex over the table).

#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "platform/volume_names.h"

namespace ostrel::platform::fake {

class FakeVolumeNames : public VolumeNames {
 public:
  // `deviceName` answers with `dosName` (replacing an earlier answer: a re-mapped volume).
  void Set(const std::string& deviceName, const std::string& dosName);
  // Every lookup fails with `err` until cleared with an empty error.
  void SetFailure(core::Error err);
  // Every lookup throws `fault` until cleared with a null pointer.
  void SetFault(std::exception_ptr fault);
  // Lookups made so far.
  int Lookups() const;

  core::Result<std::string> DosName(std::string_view deviceName) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> table_;
  core::Error failure_;
  std::exception_ptr fault_;
  int lookups_ = 0;
};

}  // namespace ostrel::platform::fake
