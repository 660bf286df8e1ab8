#include "agent/logstail/offsets_cache.h"

#include <cerrno>
#include <limits>
#include <optional>

#include "core/json_string.h"
#include "core/log.h"
#include "json/decoder.h"
#include "platform/durable_file.h"
#include "platform/whole_file.h"

namespace ostrel::agent::logstail {

std::string EncodeOffsets(const Offsets& offsets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, offset] : offsets) {
    if (!first) out.push_back(',');
    first = false;
    core::AppendJSONString(out, path, /*escapeHTML=*/true);
    out.push_back(':');
    out += std::to_string(offset);
  }
  out.push_back('}');
  return out;
}

core::Result<Offsets> DecodeOffsets(std::string_view text) {
  core::Value v;
  if (core::Error err = json::Decode(text, v)) return err;
  if (!v.IsMap()) return core::Error::New("offsets cache is not a JSON object");
  Offsets out;
  for (const auto& [path, value] : v.AsMap()) {
    if (value.IsInt()) {
      out[path] = value.AsInt();
    } else if (value.IsUint() &&
               value.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out[path] = static_cast<int64_t>(value.AsUint());
    } else {
      return core::Error::New("offset of " + core::Quote(path) + " is not an integer");
    }
  }
  return out;
}

Offsets LoadOffsetsCache(const std::string& path) {
  auto text = platform::ReadWholeFile(path);
  if (!text.ok()) {
    if (text.error().Code() != ENOENT) {
      log::Error().Str("FilePath", path).Err(text.error()).Msg("Could not read offsets cache file");
    }
    return {};
  }
  auto offsets = DecodeOffsets(*text);
  if (!offsets.ok()) {
    log::Error().Str("FilePath", path).Err(offsets.error()).Msg("Could not unmarshall offsets from file");
    return {};
  }
  return std::move(*offsets);
}

void StoreOffsetsCache(const std::string& path, const Offsets& offsets) {
  if (core::Error err = WriteFileAtomically(path, EncodeOffsets(offsets), 0644)) {
    log::Error().Str("FilePath", path).Err(err).Msg("Could not save offsets to file");
  }
}

std::string IdentityCachePath(const std::string& offsetsPath) {
  const auto slash = offsetsPath.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string() : offsetsPath.substr(0, slash + 1);
  return dir + "offsets-identity.json";
}

std::string EncodeIdentities(const Identities& identities) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, entry] : identities) {
    if (!first) out.push_back(',');
    first = false;
    core::AppendJSONString(out, path, /*escapeHTML=*/true);
    out += ":{\"offset\":" + std::to_string(entry.offset) +
           ",\"device\":" + std::to_string(entry.identity.device) +
           ",\"inode\":" + std::to_string(entry.identity.inode) + "}";
  }
  out.push_back('}');
  return out;
}

core::Result<Identities> DecodeIdentities(std::string_view text) {
  core::Value v;
  if (core::Error err = json::Decode(text, v)) return err;
  if (!v.IsMap()) return core::Error::New("file identities are not a JSON object");
  auto unsignedOf = [](const core::Value* m) -> std::optional<uint64_t> {
    if (!m) return std::nullopt;
    if (m->IsUint()) return m->AsUint();
    if (m->IsInt() && m->AsInt() >= 0) return static_cast<uint64_t>(m->AsInt());
    return std::nullopt;
  };
  Identities out;
  for (const auto& [path, value] : v.AsMap()) {
    if (!value.IsMap()) return core::Error::New("identity of " + core::Quote(path) + " is not an object");
    const auto offset = unsignedOf(value.Find("offset"));
    const auto device = unsignedOf(value.Find("device"));
    const auto inode = unsignedOf(value.Find("inode"));
    if (!offset || !device || !inode ||
        *offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return core::Error::New("identity of " + core::Quote(path) + " lacks an offset, device or inode");
    }
    out[path] = IdentityEntry{static_cast<int64_t>(*offset), platform::FileIdentity{*device, *inode}};
  }
  return out;
}

Identities LoadIdentityCache(const std::string& path) {
  auto text = platform::ReadWholeFile(path);
  if (!text.ok()) {
    if (text.error().Code() != ENOENT) {
      log::Error()
          .Str("FilePath", path)
          .Err(text.error())
          .Msg("Could not read file identities of the offsets cache");
    }
    return {};
  }
  auto identities = DecodeIdentities(*text);
  if (!identities.ok()) {
    log::Error()
        .Str("FilePath", path)
        .Err(identities.error())
        .Msg("Could not read file identities of the offsets cache");
    return {};
  }
  return std::move(*identities);
}

void StoreIdentityCache(const std::string& path, const Identities& identities) {
  // The directory is flushed by the write of offsets.json that follows in the same directory: an
  // identity whose name is lost with power meanwhile only no longer matches its offset.
  if (core::Error err =
          platform::WriteFileDurably(path, path + ".tmp", EncodeIdentities(identities), 0644, false).err) {
    log::Error().Str("FilePath", path).Err(err).Msg("Could not save file identities of the offsets cache");
  }
}

core::Error WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  // A failure to flush the directory after the rename still counts: the content is in place but
  // its name may not survive a power loss, and the next store tries again.
  return platform::WriteFileDurably(path, path + ".tmp", bytes, mode).err;
}

}  // namespace ostrel::agent::logstail
