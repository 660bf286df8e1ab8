#pragma once
// NetworkProvider: the kernel network provider's record. TCP connects and accepts and UDP sends,
// over IPv4 and IPv6, become the agent's own connection events ("OSTREL-Endpoint", code 3), with
// source and destination seen from the connection's initiator: for accepted connections the
// remote end is the source.
//
// Traffic from 127.0.0.1 to 127.0.0.1 is dropped; other loopback traffic (IPv6, one-sided) stays.
//
// Thread-safety: keeps no state; safe from any thread.

#include "agent/collectors/etw/providers/etw_provider.h"

namespace ostrel::agent::collectors::etw::providers {

class NetworkProvider : public ETWProvider {
 public:
  explicit NetworkProvider(ETWProvider base) : ETWProvider(std::move(base)) {}

  bool ValidateProperties(const ostrel::etw::Event& event, Properties& properties) const override;
  void Format(event::ECSEvent& record) const override;
};

}  // namespace ostrel::agent::collectors::etw::providers
