#include "agent/collectors/etw/providers/table_formatter.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ostrel::agent::collectors::etw::providers {

TableFormatter::TableFormatter(std::vector<std::string_view> categories, std::vector<EventRow> rows)
    : categories_(std::move(categories)), rows_(std::move(rows)) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    for (uint16_t id : rows_[i].IDs) byID_.emplace_back(id, i);
  }
  std::sort(byID_.begin(), byID_.end());
  const auto twice = std::adjacent_find(byID_.begin(), byID_.end(),
                                        [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice != byID_.end()) {
    throw std::logic_error("event ID " + std::to_string(twice->first) + " stands in two rows of a table");
  }
}

const EventRow* TableFormatter::find(uint16_t id) const {
  const auto it = std::lower_bound(byID_.begin(), byID_.end(), std::pair<uint16_t, size_t>{id, 0});
  if (it == byID_.end() || it->first != id) return nullptr;
  return &rows_[it->second];
}

void TableFormatter::Apply(event::ECSEvent& record) const {
  event::EventFields& fields = *record.Event;
  fields.Category.Assign(categories_.begin(), categories_.end());
  const EventRow* row = find(record.Action->ID);
  if (row == nullptr) {
    fields.Action.clear();
    fields.Type.clear();
    fields.Outcome.clear();
    return;
  }
  fields.Action.assign(row->Action);
  fields.Type.Assign(row->Types.begin(), row->Types.end());
  if (row->Outcome) fields.Outcome.assign(*row->Outcome);
}

std::vector<uint16_t> TableFormatter::EventIDs() const {
  std::vector<uint16_t> ids;
  ids.reserve(byID_.size());
  for (const auto& [id, row] : byID_) ids.push_back(id);
  return ids;
}

std::string_view LastPathPart(std::string_view path) {
  const size_t sep = path.rfind('\\');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace ostrel::agent::collectors::etw::providers
