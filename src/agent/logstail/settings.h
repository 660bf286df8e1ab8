#pragma once
// Reading the log watcher's settings from the configuration store: the LogFiles entries and the
// pipeline settings shared by every intake key.
//
// Thread-safety: safe from any thread (the store has its own lock).

#include <string>
#include <vector>

#include "agent/event/pipeline/pipeline.h"
#include "core/result.h"
#include "core/value.h"

namespace ostrel::agent::logstail {

// One configured entry of LogFiles.
struct FileEntry {
  std::string FilePath;   // path pattern
  std::string IntakeKey;  // key under which the lines of the matching files are delivered
  std::string Encoding;   // IANA character-set name; empty: detect per file
};

// The entries of a LogFiles value: a list of records whose member names ("FilePath", "IntakeKey",
// "Encoding") are matched without regard to case; other members are ignored. Null reads as no
// entry. Fails with "LogFiles must be a list of records" when the value or an entry has another
// shape, and with "LogFiles entry N: member \"X\" must be a text" for a list or record where a
// text belongs (numbers and booleans, which plain YAML scalars become, are taken as their text).
[[nodiscard]] core::Result<std::vector<FileEntry>> FileEntriesFromValue(const core::Value& value);

// FileEntriesFromValue of the store's LogFiles.
[[nodiscard]] core::Result<std::vector<FileEntry>> FileEntriesFromConfig();

// The pipeline settings the watcher shares between intake keys: FilePath = DataDirectory joined
// with "events", IntakeBatchURL, MaxNumEvents and FlushInterval from the store.
event::pipeline::Config PipelineConfigFromConfig();

}  // namespace ostrel::agent::logstail
