#pragma once
// Reads the members of a zip archive (stored or deflated) through its central directory. Enough
// for the recorded-event archives; no encryption, no ZIP64, no multi-disk archives.

#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::tools::etwconvert {

struct ZipMember {
  std::string name;
  std::string data;
};

// Every file member in directory order, CRC-checked.
core::Result<std::vector<ZipMember>> ReadZip(const std::string& bytes);

}  // namespace ostrel::tools::etwconvert
