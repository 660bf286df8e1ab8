#pragma once
// The command-channel wire messages (generated classes of package cnc.v1) and the compression of
// the inner message carried in Payload.compressed_message.
//
// Byte strings are std::string, as in the generated classes. Both functions are pure and safe to
// call from any thread.

#include <string>
#include <string_view>

#include "cnc/v1/messages.pb.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

// A zlib stream (RFC 1950) at compression level 1, without a preset dictionary.
[[nodiscard]] core::Result<std::string> CompressPayload(std::string_view data);

// Reads a zlib stream to its end. A bad header, a bad checksum or a truncated stream is an error
// and yields no data. Bytes after the end of the stream are ignored.
[[nodiscard]] core::Result<std::string> DecompressPayload(std::string_view compressed);

}  // namespace ostrel::agent::cnc
