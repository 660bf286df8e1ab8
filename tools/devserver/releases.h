#pragma once
// The release side of the development server: what the agent's updater downloads, on the
// agent-facing listeners, relative to the server URL.
//
//   GET /v1/xdr-agent/download/agent-latest-release-linux.json            the general release
//   GET /v1/xdr-agent/download/agent-latest-release-<channel>-linux.json  a channel's release
//   GET /v1/xdr-agent/download/<name>                                     a published executable
//
// A description is {"name", "version", "signature", "distribution"}; the signature is RSA-PSS
// (SHA-256, MGF1-SHA-256, salt of the digest's length) over the executable, made with the
// development signing key that the build generated next to the agent's public key, so that an agent
// of the same build accepts it. Anything not published is answered 404. No credentials are asked
// for, as the agent sends none for downloads.
//
// Releases are published and spoiled at run time through the control listener (Publish, Spoil);
// they live in memory only.
//
// Thread-safety: the handler runs on the HTTP servers' threads; every public function may be called
// from any thread. Lifetime: the object must outlive every server it registered on.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace httplib {
class Server;
}

namespace ostrel::devserver {

inline constexpr std::string_view kReleasePathPrefix = "/v1/xdr-agent/download/";

struct PublishRequest {
  std::string Version;         // required: the description's "version"
  std::string ExecutablePath;  // required: the file served as the executable (read at once)
  std::string Channel{};       // empty: the general release
  std::string Name{};          // empty: "ostrel-agent-<version>"; served as it stands
};

// What a published executable's answer suffers from, to try the agent's refusals.
enum class Spoil {
  kNone,
  kFlipByte,  // one byte of the executable changes after it was signed
  kCut,       // the answer announces the whole length, sends half of it and closes the connection
};

class Releases {
 public:
  // Reads the development signing key (PEM; an RSA private key). An empty path gives a server that
  // refuses to publish ("no signing key: ..."), as a release build has no development key.
  [[nodiscard]] static core::Result<std::unique_ptr<Releases>> New(const std::string& signingKeyPath);
  ~Releases();
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;

  void Register(httplib::Server& server);

  struct Published {
    std::string Description;  // the description's file name
    std::string Name;         // the executable's
  };
  // Signs and publishes the executable, replacing the channel's description. Errors: a missing
  // version or path, an unreadable file, no signing key, a signing failure.
  [[nodiscard]] core::Result<Published> Publish(const PublishRequest& request);
  // Changes how the executable called `name` is answered. "no release named %q" when unknown.
  [[nodiscard]] core::Error SpoilExecutable(const std::string& name, Spoil spoil);

  // The description files and executable names published, for the control listener's listing.
  std::map<std::string, std::string> Descriptions() const;

 private:
  struct Key;
  struct Executable {
    std::shared_ptr<const std::string> bytes;
    Spoil spoil = Spoil::kNone;
  };
  Releases(std::unique_ptr<Key> key, std::string keyError);

  std::unique_ptr<Key> key_;  // null: publishing is refused with keyError_
  const std::string keyError_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> descriptions_;  // guarded by mu_; file name to JSON
  std::map<std::string, Executable> executables_;    // guarded by mu_; by name
};

// The description file name of a channel ("" for the general release).
std::string ReleaseDescriptionName(std::string_view channel);

}  // namespace ostrel::devserver
