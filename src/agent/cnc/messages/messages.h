#pragma once
// The command-channel wire messages (generated classes of package cnc.v1) and the compression of
// the inner message carried in Payload.compressed_message.
//
// Byte strings are std::string, as in the generated classes. Both functions are pure and safe to
// call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "cnc/v1/messages.pb.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

// A zlib stream (RFC 1950) at compression level 1, without a preset dictionary.
[[nodiscard]] core::Result<std::string> CompressPayload(std::string_view data);

// The most bytes of a management-server answer, and of the inner message decompressed from it,
// unless the configuration (MaxCommandMessageSize) sets another limit.
inline constexpr size_t kDefaultMaxMessageSize = size_t{16} << 20;

// Reads a zlib stream to its end. A bad header, a bad checksum, a truncated stream or more than
// `maxSize` decompressed bytes ("zlib: decompressed payload exceeds the limit of N bytes") is an
// error and yields no data. Bytes after the end of the stream are ignored.
[[nodiscard]] core::Result<std::string> DecompressPayload(std::string_view compressed,
                                                          size_t maxSize = kDefaultMaxMessageSize);

}  // namespace ostrel::agent::cnc
