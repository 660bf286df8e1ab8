#include "agent/cnc/private_file.h"

#include "platform/private_file.h"

namespace ostrel::agent::cnc {

core::Error WritePrivateFile(const std::filesystem::path& path, std::string_view data,
                             ExistingFile existing) {
  return platform::WriteOwnerOnlyFile(path.string(), data, existing == ExistingFile::kKeep);
}

}  // namespace ostrel::agent::cnc
