#include "tail/util/lifetime.h"

namespace ostrel::tail::util {

const core::Error& ErrDying() {
  static const core::Error kErr = core::Error::New("tomb: dying");
  return kErr;
}

Lifetime::Lifetime() {
  std::tie(dying_, cancelDying_) = core::WithCancel(core::Context::Background());
  std::tie(dead_, cancelDead_) = core::WithCancel(core::Context::Background());
}

Lifetime::~Lifetime() {
  cancelDying_();
  cancelDead_();
}

void Lifetime::Kill(const core::Error& reason) {
  {
    std::lock_guard lock(mu_);
    if (!reason_ && !core::Is(reason, ErrDying())) reason_ = reason;
  }
  cancelDying_();
}

core::Error Lifetime::Wait() const {
  dead_.Wait();
  return Err();
}

core::Error Lifetime::Err() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void Lifetime::Done() {
  cancelDying_();
  cancelDead_();
}

}  // namespace ostrel::tail::util
