#pragma once
// RFC 4122 UUIDs: random (version 4) and name-based with SHA-1 (version 5).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::core {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid NewV4();
  static Uuid NewV5(const Uuid& ns, std::string_view name);
  // Accepts the 36-character form (hex in either case), optionally in braces.
  static Result<Uuid> Parse(std::string_view text);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  // Lower-case 8-4-4-4-12 form.
  std::string String() const;
  int Version() const { return bytes_[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace ostrel::core
