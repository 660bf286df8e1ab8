#include "platform/fake/volume_names_fake.h"

namespace ostrel::platform::fake {

void FakeVolumeNames::Set(const std::string& deviceName, const std::string& dosName) {
  std::lock_guard lock(mu_);
  table_[deviceName] = dosName;
}

void FakeVolumeNames::SetFailure(core::Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

void FakeVolumeNames::SetFault(std::exception_ptr fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

int FakeVolumeNames::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

core::Result<std::string> FakeVolumeNames::DosName(std::string_view deviceName) {
  std::lock_guard lock(mu_);
  ++lookups_;
  if (fault_) std::rethrow_exception(fault_);
  if (failure_) return failure_;
  const auto it = table_.find(deviceName);
  if (it == table_.end()) return core::Error::New("no drive name for " + std::string(deviceName));
  return it->second;
}

}  // namespace ostrel::platform::fake
