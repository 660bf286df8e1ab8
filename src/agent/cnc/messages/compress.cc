#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <climits>

#include "agent/cnc/messages/messages.h"
#include "core/log.h"

namespace ostrel::agent::cnc {

namespace {

core::Error zlibError(std::string_view what, const z_stream& stream, int code) {
  std::string text = "zlib: ";
  text += what;
  if (stream.msg != nullptr) {
    text += ": ";
    text += stream.msg;
  } else {
    text += ": code " + std::to_string(code);
  }
  return core::Error::New(std::move(text));
}

}  // namespace

core::Result<std::string> CompressPayload(std::string_view data) {
  if (data.size() > UINT_MAX) return core::Error::New("zlib: payload too large");
  z_stream stream{};
  int rc = deflateInit(&stream, 1);
  if (rc != Z_OK) return zlibError("cannot initialise the compressor", stream, rc);
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound guarantees room for the whole stream, so one Z_FINISH call completes it.
  rc = deflate(&stream, Z_FINISH);
  const uLong written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return zlibError("compression failed", stream, rc);
  out.resize(written);
  return out;
}

core::Result<std::string> DecompressPayload(std::string_view compressed, size_t maxSize) {
  if (compressed.size() > UINT_MAX) return core::Error::New("zlib: payload too large");
  z_stream stream{};
  int rc = inflateInit(&stream);
  if (rc != Z_OK) return zlibError("cannot initialise the decompressor", stream, rc);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());

  std::string out;
  std::array<char, 16384> chunk{};
  core::Error err;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = chunk.size() - stream.avail_out;
    // A few bytes may inflate to gigabytes: the limit is checked before anything is kept.
    if (produced > maxSize - out.size()) {
      err =
          core::Error::New(fmt::format("zlib: decompressed payload exceeds the limit of {} bytes", maxSize));
      break;
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
      // No progress and nothing left to read: the stream stops before its end.
      err = core::Error::New("zlib: unexpected end of stream");
    } else if (rc == Z_NEED_DICT) {
      err = core::Error::New("zlib: invalid dictionary");
    } else {
      // zlib names the fault itself: "incorrect header check", "incorrect data check", ...
      err = zlibError("invalid stream", stream, rc);
    }
    break;
  }
  if (inflateEnd(&stream) != Z_OK) log::Error().Msg("Failed to close the reader");
  if (err) return err;
  return out;
}

}  // namespace ostrel::agent::cnc
