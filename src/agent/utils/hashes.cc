#include "agent/utils/hashes.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "agent/config/config.h"
#include "core/log.h"
#include "platform/plain_file.h"

namespace ostrel::agent::utils {
namespace {

core::Error pathError(std::string_view op, const std::string& path, int err) {
  return core::Error::WithCode(fmt::format("{} {}: {}", op, path, platform::SystemErrorText(err)), err);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest newDigest(const EVP_MD* md) {
  Digest d(EVP_MD_CTX_new());
  if (!d || EVP_DigestInit_ex(d.get(), md, nullptr) != 1) return nullptr;
  return d;
}

std::string hexDigest(EVP_MD_CTX* c) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(kHex[out[i] >> 4]);
    s.push_back(kHex[out[i] & 15]);
  }
  return s;
}

bool isType(uint32_t mode, uint32_t type) { return (mode & platform::kModeTypeMask) == type; }

core::Error notRegular(const std::string& path, const platform::FileStatus& st) {
  if (isType(st.mode, platform::kModeDirectory)) return core::Error::New("path is a directory");
  core::Error err = core::Error::New("path is not a regular file");
  log::Debug().Str("path", path).Err(err).Msg("Impossible to read file");
  return err;
}

}  // namespace

bool IsPathExcluded(const std::string& path) {
  for (const auto& prefix : config::GetStringSlice("HashesExcludedPaths")) {
    if (path.compare(0, prefix.size(), prefix) == 0 && path.size() >= prefix.size()) return true;
  }
  return false;
}

core::Result<Hashes> CalculateFileHashes(const std::string& path) {
  if (IsPathExcluded(path)) return Hashes{};
  // Only regular files are read: opening a FIFO would wait for a writer, and a device may never
  // end. The type is checked before the open, so that no device is even opened, and again on the
  // descriptor, since the path may be swapped in between; the open does not wait for a FIFO's
  // writer, so a swap cannot block it either.
  platform::FileStatus before;
  if (platform::StatPath(path, before) == 0 && !isType(before.mode, platform::kModeRegular)) {
    return notRegular(path, before);
  }
  platform::PlainFile file;
  if (const int code = file.Open(path, platform::OpenMode::kRead)) {
    core::Error err = pathError("open", path, code);
    log::Debug().Err(err).Msg("Impossible to read file");
    return err;
  }
  platform::FileStatus st;
  if (const int code = file.Stat(st)) {
    core::Error err = pathError("stat", path, code);
    log::Error().Err(err).Msg("Impossible to stat file");
    return err;
  }
  if (!isType(st.mode, platform::kModeRegular)) return notRegular(path, st);

  Digest md5 = newDigest(EVP_md5()), sha1 = newDigest(EVP_sha1()), sha256 = newDigest(EVP_sha256());
  if (!md5 || !sha1 || !sha256) {
    core::Error err = core::Error::New("hash functions unavailable");
    log::Error().Err(err).Msg("Impossible to compute hashes");
    return err;
  }
  std::vector<unsigned char> buf(platform::PageSize());
  for (;;) {
    size_t len = 0;
    if (const int code = file.Read(buf.data(), buf.size(), len)) {
      core::Error err = pathError("read", path, code);
      log::Error().Err(err).Msg("Impossible to compute hashes");
      return err;
    }
    if (len == 0) break;
    EVP_DigestUpdate(md5.get(), buf.data(), len);
    EVP_DigestUpdate(sha1.get(), buf.data(), len);
    EVP_DigestUpdate(sha256.get(), buf.data(), len);
  }
  return Hashes{hexDigest(md5.get()), hexDigest(sha1.get()), hexDigest(sha256.get())};
}

std::string encodeHashes(const Hashes& h) { return h.MD5 + "\n" + h.SHA1 + "\n" + h.SHA256; }

core::Result<Hashes> decodeHashes(std::string_view data) {
  const size_t a = data.find('\n');
  const size_t b = a == std::string_view::npos ? a : data.find('\n', a + 1);
  if (b == std::string_view::npos || data.find('\n', b + 1) != std::string_view::npos) {
    return core::Error::New("malformed cached hashes");
  }
  return Hashes{std::string(data.substr(0, a)), std::string(data.substr(a + 1, b - a - 1)),
                std::string(data.substr(b + 1))};
}

core::Result<Hashes> ComputeHashWithCache(const std::string& path, bytecache::Cache& cache) {
  auto cached = cache.Get(path);
  if (cached.ok()) {
    auto decoded = decodeHashes(*cached);
    if (decoded.ok()) return decoded;
    // A value that does not decode is treated as absent and replaced below.
  } else if (!core::Is(cached.error(), bytecache::ErrEntryNotFound())) {
    log::Error().Err(cached.error()).Msg("Error checking file cache");
    return cached.error();
  }
  auto hashes = CalculateFileHashes(path);
  if (!hashes.ok()) {
    log::Debug().Str("Path", path).Err(hashes.error()).Msg("Error computing hashes");
    return hashes.error();
  }
  (void)cache.Set(path, encodeHashes(*hashes));  // a value too large for the cache only skips the store
  return hashes;
}

}  // namespace ostrel::agent::utils
