/*
 * Unpacks a whole in-memory zip archive into name and data pairs. It finds the end record at the
 * tail, follows it to the central directory, and for each entry there jumps to the local header to
 * locate the bytes. Those are copied or inflated, then checked against the directory's CRC. The
 * first bad entry fails the call, and members already read are dropped.
 */
#include "etw-convert/zip_reader.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace ostrel::tools::etwconvert {

namespace {

// Members larger than this are refused: the archives hold a few megabytes of text.
constexpr uint64_t kMaxMemberSize = 1ull << 30;

// Copies through memcpy because zip fields may be unaligned. The bytes are taken in host order,
// which matches zip's little-endian fields on a little-endian host. Callers check the bounds
// first.
uint32_t u32(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint16_t u16(const std::string& b, size_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}

core::Result<std::string> inflateRaw(const char* data, size_t size, size_t expected) {
  std::string out(expected, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate, as zip members carry no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return core::Error::New("zlib initialisation failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call must finish the stream: the buffer is exactly the declared size, so longer data never
  // reaches Z_STREAM_END and shorter data fails the length comparison.
  const int rc = inflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != expected) return core::Error::New("corrupt deflate data");
  return out;
}

}  // namespace

core::Result<std::vector<ZipMember>> ReadZip(const std::string& b) {
  const core::Error notZip = core::Error::New("not a zip archive");
  if (b.size() < 22) return notZip;
  size_t eocd = std::string::npos;
  // Searches backwards, since a comment of up to 0xFFFF bytes may follow the 22-byte record. For
  // 100 bytes, i starts at 79 and the first offset tested is 78, the last where the record fits.
  for (size_t i = b.size() - 22 + 1; i-- > 0 && b.size() - i <= 22 + 0xFFFF;) {
    if (u32(b, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return notZip;
  const uint16_t entries = u16(b, eocd + 10);
  size_t pos = u32(b, eocd + 16);
  std::vector<ZipMember> members;
  for (uint16_t n = 0; n < entries; ++n) {
    if (pos + 46 > b.size() || u32(b, pos) != 0x02014b50) return core::Error::New("corrupt zip directory");
    const uint16_t flags = u16(b, pos + 8), method = u16(b, pos + 10);
    // Sizes and CRC come from the directory because a streaming writer may leave them zero in the
    // local header.
    const uint32_t crc = u32(b, pos + 16), csize = u32(b, pos + 20), usize = u32(b, pos + 24);
    const uint16_t nameLen = u16(b, pos + 28), extraLen = u16(b, pos + 30), commentLen = u16(b, pos + 32);
    const uint32_t local = u32(b, pos + 42);
    if (pos + 46 + nameLen > b.size()) return core::Error::New("corrupt zip directory");
    std::string name = b.substr(pos + 46, nameLen);
    // Advances before the directory test, so that its continue still moves on to the next entry.
    pos += 46 + size_t{nameLen} + extraLen + commentLen;
    if (!name.empty() && name.back() == '/') continue;  // a directory
    if (flags & 0x1) return core::Error::New("encrypted zip member " + core::Quote(name));
    // 0xFFFFFFFF is the ZIP64 marker for a size kept elsewhere. The limit is checked before
    // inflateRaw allocates usize bytes.
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || usize > kMaxMemberSize) {
      return core::Error::New("zip member " + core::Quote(name) + " is too large");
    }
    if (size_t{local} + 30 > b.size() || u32(b, local) != 0x04034b50)
      return core::Error::New("corrupt zip member");
    // The local name and extra lengths are read afresh, as the extra field can differ from the
    // directory's. With lengths 8 and 28, data starts at local + 66.
    const size_t dataStart = size_t{local} + 30 + u16(b, local + 26) + u16(b, local + 28);
    if (dataStart + csize > b.size()) return core::Error::New("truncated zip member " + core::Quote(name));
    ZipMember m{std::move(name), {}};
    if (method == 0) {
      if (csize != usize) return core::Error::New("corrupt zip member " + core::Quote(m.name));
      m.data = b.substr(dataStart, csize);
    } else if (method == 8) {
      auto data = inflateRaw(b.data() + dataStart, csize, usize);
      if (!data.ok())
        return core::Error::New("zip member " + core::Quote(m.name) + ": " + data.error().Message());
      m.data = std::move(*data);
    } else {
      return core::Error::New("zip member " + core::Quote(m.name) + " uses unsupported method " +
                              std::to_string(method));
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())) != crc) {
      return core::Error::New("zip member " + core::Quote(m.name) + " fails its CRC check");
    }
    members.push_back(std::move(m));
  }
  return members;
}

}  // namespace ostrel::tools::etwconvert
