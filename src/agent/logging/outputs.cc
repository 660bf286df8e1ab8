#include "agent/logging/outputs.h"

#include <mutex>

namespace ostrel::agent::logging {
namespace {

struct OutputList {
  std::mutex mu;
  std::vector<std::shared_ptr<log::Writer>> outputs;
};

OutputList& outputList() {
  static OutputList* list = new OutputList();  // never destroyed: threads may log during exit
  return *list;
}

}  // namespace

void AddOutput(std::shared_ptr<log::Writer> output) {
  OutputList& l = outputList();
  std::lock_guard lock(l.mu);
  l.outputs.push_back(std::move(output));
  // Under the list's lock so that two configuration calls cannot install their lists out of order.
  log::SetOutputs(l.outputs);
}

std::vector<std::shared_ptr<log::Writer>> ConfiguredOutputs() {
  OutputList& l = outputList();
  std::lock_guard lock(l.mu);
  return l.outputs;
}

void ResetOutputsForTest() {
  OutputList& l = outputList();
  std::lock_guard lock(l.mu);
  l.outputs.clear();
  log::SetOutputs({});
}

}  // namespace ostrel::agent::logging
