#pragma once
// One real-time trace session: create or attach, enable providers, run the blocking processing
// loop that hands every event to one callback, tear down.
//
// All tracing calls go through the injected platform::etw::EtwApi, which must outlive the session.
//
// Lifecycle and thread-safety: a session made by NewSession is started at construction; providers
// are added after; Process is called once on a dedicated thread and blocks until the session ends
// or another thread calls Close. AddProvider, Stat, Update and Close are called by one owner thread
// at a time (never concurrently with each other), while Process runs on its own thread or before
// it starts; Close is what ends a blocked Process.
// A session made by NewSessionNoCreate has no session handle: only Process and Close are
// meaningful on it, and Close never stops the session it consumed. Destroying a session that was
// not closed closes it (errors ignored), so no session outlives its owner; Process must have
// returned by then.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "etw/event.h"
#include "etw/options.h"
#include "platform/etw/etw_api.h"

namespace ostrel::etw {

// Receives each event; the Event is valid only during the call.
using EventCallback = std::function<void(const Event&)>;

struct SessionStatistics {
  uint64_t LostEvents = 0;
  uint64_t ProcessedEvents = 0;
};

// Prefix of the names of sessions made without a name option.
inline constexpr std::string_view kDefaultSessionPrefix = "ostrel-etw-";

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] core::Error AddProvider(const Guid& provider,
                                        const std::vector<ProviderOption>& options = {});
  // Runs the processing loop on the calling thread until the session ends. An exception thrown by
  // the callback ends the loop and is rethrown here, on the calling thread.
  [[nodiscard]] core::Error Process(EventCallback callback);
  [[nodiscard]] core::Error Close();
  [[nodiscard]] core::Result<SessionStatistics> Stat();
  // Applies new options (no defaults) to the running session.
  [[nodiscard]] core::Error Update(const std::vector<SessionOption>& options);

  const SessionOptions& Config() const { return config_; }
  // The name the session runs under (differs from Config().Name for the kernel logger).
  std::string EtwSessionName() const;
  std::vector<Guid> Guids() const;

 private:
  friend core::Result<std::unique_ptr<Session>> NewSession(platform::etw::EtwApi&,
                                                           const std::vector<SessionOption>&);
  friend core::Result<std::unique_ptr<Session>> NewSessionNoCreate(platform::etw::EtwApi&,
                                                                   const std::vector<SessionOption>&);
  friend void handleEvent(const uint8_t* record);

  Session(platform::etw::EtwApi& api, SessionOptions config);
  core::Error setETWSessionName();
  core::Error createETWSession();
  core::Error setEnableFlags(const std::vector<EnableFlag>& flags);
  core::Error subscribeToProvider(const Guid& provider, const ProviderOptions& options);
  core::Error unsubscribeFromProviders();
  core::Error stopSession();
  core::Error closeConsumer();
  bool providerIgnoresMapInfo(const Guid& provider) const;

  platform::etw::EtwApi& api_;
  SessionOptions config_;
  std::u16string etwSessionName_;
  platform::etw::TraceHandle hSession_ = platform::etw::kInvalidHandle;
  std::vector<uint8_t> propertiesBuf_;
  EventCallback callback_;
  int winVersion_ = 0;
  std::atomic<bool> sessionIgnoreMapInfo_;
  std::atomic<uint64_t> processedEvents_{0};  // incremented by the processing thread only
  std::exception_ptr failure_;                // processing thread only

  mutable std::shared_mutex providersMu_;
  std::vector<Guid> guids_;                     // guarded by providersMu_
  std::map<Guid, bool> providerIgnoreMapInfo_;  // guarded by providersMu_

  std::mutex consumerMu_;
  platform::etw::TraceHandle hOpenTrace_ = platform::etw::kInvalidHandle;  // guarded by consumerMu_
  bool closed_ = false;                                                    // guarded by consumerMu_
};

[[nodiscard]] core::Result<std::unique_ptr<Session>> NewSession(
    platform::etw::EtwApi& api, const std::vector<SessionOption>& options = {});
// Attaches to a session another component owns; fails only for a name that cannot be converted.
[[nodiscard]] core::Result<std::unique_ptr<Session>> NewSessionNoCreate(
    platform::etw::EtwApi& api, const std::vector<SessionOption>& options);
// Stops any session of that name.
[[nodiscard]] core::Error KillSession(platform::etw::EtwApi& api, std::string_view name);

// A GUID from CoCreateGuid in brace form, or 32 random letters and digits when that fails.
std::string randomName(platform::etw::EtwApi& api);

// The record handler registered with OpenTrace; public for the stand-ins' tests.
void handleEvent(const uint8_t* record);

}  // namespace ostrel::etw
