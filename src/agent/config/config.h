#pragma once
// The agent's configuration: its directories, the key/value store backed by config.yaml (with a
// backup copy and recovery after an OS reinstallation), the management-server and intake URLs
// derived from a region, the role switches and the start-up of the identity values of
// agent/config/identity.h.
//
// The store is one process-wide value. Keys are case-insensitive, "." separates levels of nesting,
// and keys are kept (and written) in lowercase; inside lists (the records of LogFiles) member names
// keep their case. A read names its type; a missing key reads as "", false, 0, an empty list or a
// zero duration. Precedence: Set() at run time, then the environment variable bound to the key
// (SERVERURL, INTAKEBATCHURL, CNCENABLED; empty counts as unset), then the file.
//
// Thread-safety: every function is safe from any thread. One reader-writer lock guards the store:
// reads take it shared; Set, ReadConfig and each file write take it exclusively. Directories are
// computed by InitDirectories() at start-up, before other threads run.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/value.h"

namespace ostrel::agent::config {

// Configuration keys, as stored.
inline constexpr std::string_view kIntakeKey = "intakekey";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kRegion = "region";
inline constexpr std::string_view kServerURL = "serverurl";
inline constexpr std::string_view kIntakeBatchURL = "intakebatchurl";
inline constexpr std::string_view kRoles = "roles";
inline constexpr std::string_view kCnCEnabled = "cncenabled";
inline constexpr std::string_view kAgentName = "agentname";
inline constexpr std::string_view kDisableAutoUpdate = "disableautoupdate";
inline constexpr std::string_view kReleaseChannel = "releasechannel";
inline constexpr std::string_view kLogLevel = "loglevel";
inline constexpr std::string_view kHTTPProxyURL = "httpproxyurl";
inline constexpr std::string_view kNoProxyDomains = "noproxydomains";
inline constexpr std::string_view kCABundlePath = "cabundlepath";
inline constexpr std::string_view kHashesExcludedPaths = "hashesexcludedpaths";
inline constexpr std::string_view kMaxNumEvents = "maxnumevents";
inline constexpr std::string_view kFlushInterval = "flushinterval";
// The disk quota of each spool directory (megabytes of 1,000,000 bytes) and how often it is
// checked; unset or not positive: 100 and 10 minutes.
inline constexpr std::string_view kSpoolMaxDirSize = "spoolmaxdirsize";
inline constexpr std::string_view kSpoolCleanerInterval = "spoolcleanerinterval";
inline constexpr std::string_view kLogFiles = "logfiles";
inline constexpr std::string_view kNoEventsThreshold = "noeventsthreshold";
inline constexpr std::string_view kStatsFrequency = "statsfrequency";
inline constexpr std::string_view kDisableFileProvider = "disablefileprovider";
inline constexpr std::string_view kDisableNetworkProvider = "disablenetworkprovider";
inline constexpr std::string_view kDisableRemoteThreadProvider = "disableremotethreadprovider";
inline constexpr std::string_view kDisableProcessProvider = "disableprocessprovider";
inline constexpr std::string_view kCustomConfigPath = "customconfigpath";
// Bytes; the most a management-server answer, or the query decompressed from it, may hold.
inline constexpr std::string_view kMaxCommandMessageSize = "maxcommandmessagesize";
// Keys of earlier versions, removed by UpgradeConfigFile.
inline constexpr std::string_view kObsoletePublicKey = "publickey";
inline constexpr std::string_view kObsoletePrivateKey = "privatekey";
inline constexpr std::string_view kObsoleteSigningKey = "signingkey";

// Values of Roles.
inline constexpr std::string_view kRoleEventCollector = "event-collector";
inline constexpr std::string_view kRolePlaybookRunner = "playbook-runner";

// The agent service's name; the first half of UserAgent.
inline constexpr std::string_view kAgentServiceName = "OSTRELEndpointAgent";
inline constexpr std::string_view kConfigFileName = "config.yaml";
inline constexpr std::string_view kAgentIDFileName = "agentid";

// ---- Directories -------------------------------------------------------------------------------

// Replaces each "$NAME" or "${NAME}" (NAME: letters, digits, underscores) by the environment
// variable's value, nothing when unset. A "$" not followed by a name stays.
std::string ExpandEnv(std::string_view text);

// (Re)computes the six directories from the platform's templates and the environment. The
// accessors compute them on first use when this was never called.
void InitDirectories();
std::string InstallDirectory();
std::string ConfigDirectory();
std::string DataDirectory();
std::string LogsDirectory();
std::string BackupConfigDirectory();
std::string OldSystemConfigDirectory();

// Joins path elements with the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// ---- Deployment data and identity --------------------------------------------------------------

// The region meant by an empty Region (three letters and a digit, lowercase).
std::string_view DefaultRegion();
// PEM text of the public key that signs updates.
std::string_view ServerPublicKey();
// "OSTRELEndpointAgent/<AgentVersion>", the HTTP User-Agent of every client of the agent.
std::string UserAgent();

// Start-up before the command line is read: directories, AgentID, Hostname. Fails with
// "could not determine AgentID: %w".
[[nodiscard]] core::Error InitProcessValues();
// The same without AgentID (left unset), for the local query tool, which neither shows nor sends
// the agent's identity: deriving it from the machine identity initialises the whole TLS library.
void InitProcessValuesWithoutAgentID();

// The `agentid` file's whole content (unchanged, newline included) when it can be read; otherwise
// the lowercase hex HMAC-SHA256 of the text "OSTREL" keyed with the machine identity. A failure of
// the machine identity gives "machineid: %v".
[[nodiscard]] core::Result<std::string> GetAgentID();
// The identifier derived from a machine identity text (second step of GetAgentID).
std::string AgentIDFromMachineID(std::string_view machineID);

// ---- The store ---------------------------------------------------------------------------------

// Loads the first file named "config" (extensions json, toml, yaml, yml, properties, props, prop,
// hcl, tfvars, dotenv, env, ini, or none), parsed as YAML, from: the expanded CustomConfigPath when
// the store already holds it, ConfigDirectory, the working directory, BackupConfigDirectory,
// OldSystemConfigDirectory. Replaces the file layer; values Set at run time stay.
[[nodiscard]] core::Error ReadConfig();
// Reads one file as the whole file layer (used by ReadConfig; tests and tools).
[[nodiscard]] core::Error ReadConfigFile(const std::string& path);
// The path ReadConfig loaded, empty before.
std::string ConfigFileUsed();

// Writes every current setting as YAML to ConfigDirectory/config.yaml, then to
// BackupConfigDirectory/config.yaml (a failure of the backup is ignored). A file holding the
// intake key or the token is owner-only (0600); others are 0644.
[[nodiscard]] core::Error WriteConfig();
// One of the two writes of WriteConfig.
[[nodiscard]] core::Error WriteConfigTo(const std::string& path);

// Sets a value at run time; it outranks the environment and the file and is written by WriteConfig.
void Set(std::string_view key, core::Value value);
// True when the key has a value in any layer.
bool IsSet(std::string_view key);
// The raw value (null when missing): maps, lists and scalars (strings, booleans, integers, floats).
core::Value Get(std::string_view key);
// Every setting (all layers merged by precedence) as a nested map with lowercase keys.
core::Value AllSettings();

std::string GetString(std::string_view key);
std::string GetLowerString(std::string_view key);
// true/false in the usual spellings ("1", "t", "TRUE", "yes", "on", ...); numbers: non-zero.
bool GetBool(std::string_view key);
// Integers in decimal or with a base prefix (0x, 0o, 0b, leading 0); floats are truncated.
int64_t GetInt(std::string_view key);
// A list's members as text; a text is split on white space.
std::vector<std::string> GetStringSlice(std::string_view key);
// Text with units ("5s", "1h30m"); a bare number counts nanoseconds; invalid text reads as zero.
core::Duration GetDuration(std::string_view key);

// Empties every layer and forgets the file used. For tests.
void ResetForTest();

// ---- Derived values ----------------------------------------------------------------------------

// ServerUrl when set; else the region's API base URL (default, table, or fallback pattern).
std::string GetServerURL();
// IntakeBatchUrl when set; else the region's intake batch URL (default, table, or fallback pattern).
std::string GetIntakeBatchURL();

// IntakeKey non-empty and Roles holding exactly "event-collector".
bool ShouldRunEventCollector();
// CnCEnabled, or Roles holding exactly "playbook-runner".
bool ShouldRunCnC();

// ---- Upkeep of the file ------------------------------------------------------------------------

// Removes obsolete keys, adds Roles ["event-collector"] when absent, rewrites the file when either
// changed, then synchronises the primary file and its backup. Errors are logged, never returned.
void UpgradeConfigFile();
// Copies OldSystemConfigDirectory into ConfigDirectory when the latter does not exist.
void RestoreOldConfIfNeeded();
// Copies a directory tree. Existing directories are kept; an existing file is an error ("Copy
// <path>: ..."); an entry that is neither a file nor a directory stops with "CopyFS <path>: invalid
// argument". The first error ends the walk.
[[nodiscard]] core::Error CopyDir(const std::string& source, const std::string& destination);

// ---- Host addresses ----------------------------------------------------------------------------

// Lists interface addresses as "<address>/<prefix length>" texts.
using AddressLister = std::function<core::Result<std::vector<std::string>>()>;

// The addresses without their prefix length, minus exactly "::1" and "127.0.0.1".
IPList FilterInterfaceAddresses(const std::vector<std::string>& addresses);
// Replaces the host IP list (identity.h's HostIPs) from the lister; on failure logs
// "Impossible to retrieve interface IPs" and keeps the previous list.
void RefreshHostIPs(const AddressLister& lister);
// Refreshes at once, then at every tick of `period`, until `ctx` ends. The default lister reads
// the host's interfaces.
void HostIPsUpdater(const core::Context& ctx, core::Duration period, AddressLister lister = {});

}  // namespace ostrel::agent::config
