#include "agent/collectors/etw/providers/task_scheduler.h"

#include "agent/collectors/etw/providers/table_formatter.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

// A task row: one type, and the outcome that type implies.
EventRow task(std::vector<uint16_t> ids, std::string_view action, std::string_view type) {
  return {std::move(ids), action, {type}, type == "error" ? "failure" : "success"};
}

const TableFormatter& table() {
  static const TableFormatter kTable({"host"},
                                     {
                                         task({100}, "task-started", "start"),
                                         task({101}, "task-start-failed", "error"),
                                         task({102}, "task-finished", "end"),
                                         task({106}, "task-added", "creation"),
                                         task({107}, "task-started-on-time", "info"),
                                         task({108}, "task-started-on-event", "info"),
                                         task({109}, "task-started-on-registration", "info"),
                                         task({110}, "task-started-by-user", "info"),
                                         task({111}, "task-stopped", "end"),
                                         task({117}, "task-started-on-idle", "info"),
                                         task({118}, "task-started-on-startup", "info"),
                                         task({119}, "task-started-on-logon", "info"),
                                         task({120}, "task-started-on-local-console-connection", "info"),
                                         task({121}, "task-started-on-local-console-disconnection", "info"),
                                         task({122}, "task-started-on-remote-console-connection", "info"),
                                         task({123}, "task-started-on-remote-console-disconnection", "info"),
                                         task({124}, "task-started-on-computer-lock", "info"),
                                         task({125}, "task-started-on-computer-unlock", "info"),
                                         task({126, 127}, "task-started-on-failure", "info"),
                                         task({140}, "task-activated", "change"),
                                         task({141}, "task-removed", "deletion"),
                                         task({142}, "task-deactivated", "change"),
                                         task({200}, "action-started", "start"),
                                         task({201}, "action-finished", "end"),
                                         task({202}, "action-failed", "error"),
                                         task({203}, "action-start-failed", "error"),
                                     });
  return kTable;
}

}  // namespace

void taskSchedulerFormatter(event::ECSEvent& record) { table().Apply(record); }

std::vector<uint16_t> TaskSchedulerEventIDs() { return table().EventIDs(); }

}  // namespace ostrel::agent::collectors::etw::providers
