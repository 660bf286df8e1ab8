#pragma once
// TableFormatter: the event.category / event.action / event.type / event.outcome of a provider's
// events, read from one fixed table keyed on action.id (the header's event ID). Most providers say
// what their events mean through such a table alone; the others run a few rules of their own after
// it (remote_access.h, host_providers.h, task_scheduler.h).
//
// Also the property readers those rules share: a formatter never fails an event, so a property
// that is missing or not a text simply leaves its field alone.
//
// Thread-safety: a table is built once and only read afterwards; Apply may run on any number of
// threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collectors/etw/provider.h"
#include "agent/event/record.h"

namespace ostrel::agent::collectors::etw::providers {

// What the events of some IDs say. The texts are literals: a row refers to them, never copies.
struct EventRow {
  std::vector<uint16_t> IDs;
  std::string_view Action;
  std::vector<std::string_view> Types;
  // Nothing: the formatter leaves event.outcome as it finds it.
  std::optional<std::string_view> Outcome;
};

class TableFormatter {
 public:
  // `categories` is the provider's fixed event.category list. An ID must stand in one row only
  // (a programming fault otherwise: std::logic_error).
  TableFormatter(std::vector<std::string_view> categories, std::vector<EventRow> rows);

  // Sets event.category, then event.action, event.type and (where the row says) event.outcome from
  // the row of the record's action.id. An ID the table lacks leaves those three at their zero
  // values: the empty action, no type, no outcome.
  void Apply(event::ECSEvent& record) const;

  // Every ID of the table, ascending: the provider's event-ID filter when it is enabled with
  // exactly these.
  std::vector<uint16_t> EventIDs() const;

 private:
  const EventRow* find(uint16_t id) const;

  std::vector<std::string_view> categories_;
  std::vector<EventRow> rows_;
  std::vector<std::pair<uint16_t, size_t>> byID_;  // ascending IDs, each with its row's index
};

// The last backslash-separated part of a Windows path (all of it when it holds no backslash).
std::string_view LastPathPart(std::string_view path);

}  // namespace ostrel::agent::collectors::etw::providers
