#include "platform/fake/thread_info_fake.h"

namespace ostrel::platform::fake {
namespace {

class FakeThread : public Thread {
 public:
  FakeThread(FakeThreadInfo* owner, int64_t tid) : owner_(owner), tid_(tid) {}
  ~FakeThread() override { owner_->closed(); }
  FakeThread(const FakeThread&) = delete;
  FakeThread& operator=(const FakeThread&) = delete;

  core::Result<int64_t> ProcessID() override { return owner_->processOf(tid_); }

 private:
  FakeThreadInfo* owner_;
  int64_t tid_;
};

}  // namespace

void FakeThreadInfo::Add(int64_t tid, int64_t pid) {
  std::lock_guard lock(mu_);
  table_[tid] = pid;
}

void FakeThreadInfo::Remove(int64_t tid) {
  std::lock_guard lock(mu_);
  table_.erase(tid);
}

void FakeThreadInfo::SetFailure(const std::string& operation, core::Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_[operation] = std::move(err);
  } else {
    failures_.erase(operation);
  }
}

void FakeThreadInfo::SetFault(const std::string& operation, std::exception_ptr fault) {
  std::lock_guard lock(mu_);
  if (fault) {
    faults_[operation] = std::move(fault);
  } else {
    faults_.erase(operation);
  }
}

int FakeThreadInfo::OpenedHandles() const {
  std::lock_guard lock(mu_);
  return opened_;
}

int FakeThreadInfo::ClosedHandles() const {
  std::lock_guard lock(mu_);
  return closed_;
}

core::Error FakeThreadInfo::scripted(const std::string& operation) const {
  std::exception_ptr fault;
  core::Error err;
  {
    std::lock_guard lock(mu_);
    if (auto it = faults_.find(operation); it != faults_.end()) fault = it->second;
    if (auto it = failures_.find(operation); it != failures_.end()) err = it->second;
  }
  if (fault) std::rethrow_exception(fault);
  return err;
}

core::Result<std::unique_ptr<Thread>> FakeThreadInfo::OpenThread(int64_t tid) {
  if (core::Error err = scripted("OpenThread")) return err;
  std::lock_guard lock(mu_);
  if (!table_.contains(tid)) return ErrThreadNotExist();
  ++opened_;
  return std::unique_ptr<Thread>(std::make_unique<FakeThread>(this, tid));
}

core::Result<int64_t> FakeThreadInfo::processOf(int64_t tid) {
  if (core::Error err = scripted("ProcessID")) return err;
  std::lock_guard lock(mu_);
  auto it = table_.find(tid);
  if (it == table_.end()) return ErrThreadNotExist();
  return it->second;
}

void FakeThreadInfo::closed() {
  std::lock_guard lock(mu_);
  ++closed_;
}

}  // namespace ostrel::platform::fake
