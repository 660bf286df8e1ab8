#include "agent/event/pipeline/pipeline.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/event/buffer/buffer.h"
#include "agent/event/buffer/cleaner.h"
#include "agent/event/buffer/forwarder.h"
#include "agent/event/buffer/router.h"
#include "agent/event/shipper/shipper.h"
#include "core/log.h"
#include "core/task.h"
#include "core/uuid.h"
#include "core/wait_group.h"

namespace ostrel::agent::event::pipeline {
namespace {

const core::Uuid& spoolNamespace() {
  static const core::Uuid kNamespace = core::Uuid::Parse("542d6c2c-99c9-4809-bdd3-e4886894e07a").value();
  return kNamespace;
}

core::Result<std::shared_ptr<shipper::Sender>> newIntakeShipper(const core::Context& ctx,
                                                                const std::string& intakeKey,
                                                                const std::string& url) {
  auto s = shipper::NewShipper(shipper::Config{.Context = ctx, .URL = url, .IntakeKey = intakeKey});
  if (!s.ok()) return s.error();
  return std::shared_ptr<shipper::Sender>(std::move(*s));
}

// Runs `fn` when leaving the scope, also by an exception.
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

}  // namespace

std::string SpoolDirectoryName(std::string_view intakeKey) {
  return core::Uuid::NewV5(spoolNamespace(), intakeKey).String();
}

core::Error RunEventsPipeline(const Config& config) {
  if (config.FilePath.empty()) return core::Error::New("FilePath must be provided");
  const std::string spoolDir =
      (std::filesystem::path(config.FilePath) / SpoolDirectoryName(config.IntakeKey)).string();

  core::Context deliveryCtx;
  core::CancelFunc cancelDelivery;
  std::tie(deliveryCtx, cancelDelivery) = core::WithCancel(core::Context::Background());
  auto batchesIn = std::make_shared<buffer::BatchChannel>(0);
  auto batchesOut = std::make_shared<buffer::BatchChannel>(0);

  auto buf = buffer::NewBuffer(buffer::Config{.Events = config.Events,
                                              .EventRuns = config.EventRuns,
                                              .Batches = batchesIn,
                                              .MaxNumEvents = config.MaxNumEvents,
                                              .FlushInterval = config.FlushInterval});
  if (!buf.ok()) return cancelDelivery(), buf.error();
  auto settled = config.OnSettled ? std::make_shared<buffer::Settlement>(config.OnSettled) : nullptr;
  auto health = config.WaitWhileForwarderHealthy ? std::make_shared<buffer::ForwarderHealth>() : nullptr;
  auto router = buffer::NewRouter(buffer::RouterConfig{.IncomingBatches = batchesIn,
                                                       .OutgoingBatches = batchesOut,
                                                       .FilePath = spoolDir,
                                                       .Settled = settled,
                                                       .WaitWhileHealthy = health});
  if (!router.ok()) return cancelDelivery(), router.error();
  const SenderFactory& newSender = config.NewSender ? config.NewSender : SenderFactory(newIntakeShipper);
  auto sender = newSender(deliveryCtx, config.IntakeKey, config.IntakeBatchURL);
  if (!sender.ok()) return cancelDelivery(), sender.error();
  auto forwarder = buffer::NewForwarder(buffer::ForwarderConfig{
      .Context = deliveryCtx,
      .Batches = batchesOut,
      .Shipper = std::move(*sender),
      .FilePath = spoolDir,
      .BackoffInitialInterval = config.BackoffInitialInterval,
      .BackoffMaxElapsedTime = core::Duration::zero(),
      .BackoffMaxInterval = config.BackoffMaxInterval,
      .NumConsummers = 1,
      .FilePollInterval = config.FilePollInterval,
      .Settled = settled,
      .Health = health,
  });
  if (!forwarder.ok()) return cancelDelivery(), forwarder.error();

  core::Context cleanerCtx;
  core::CancelFunc cancelCleaner;
  std::tie(cleanerCtx, cancelCleaner) = core::WithCancel(core::Context::Background());
  auto cleaner = buffer::NewCleaner(buffer::CleanerConfig{.Context = cleanerCtx,
                                                          .FilePath = spoolDir,
                                                          .Interval = config.CleanerInterval,
                                                          .MaxDirSize = config.MaxDirSize});
  if (!cleaner.ok()) {
    cancelCleaner();
    cancelDelivery();
    return cleaner.error();
  }

  const core::Duration grace =
      config.ShutdownGrace > core::Duration::zero() ? config.ShutdownGrace : kDefaultShutdownGrace;
  core::Context routerEnded;
  core::CancelFunc markRouterEnded;
  std::tie(routerEnded, markRouterEnded) = core::WithCancel(core::Context::Background());
  core::Context finished;
  core::CancelFunc markFinished;
  std::tie(finished, markFinished) = core::WithCancel(core::Context::Background());
  // The grace an in-flight send gets at shutdown: the delivery context ends `grace` after the
  // router, or as soon as every stage is done, whichever comes first.
  std::jthread graceTimer([&] {
    routerEnded.Wait();
    finished.WaitFor(grace);
    cancelDelivery();
  });

  std::mutex faultMu;
  std::exception_ptr fault;
  const core::FaultHandler onFault = [&](std::exception_ptr e) {
    std::lock_guard lock(faultMu);
    if (!fault) fault = e;
  };
  core::WaitGroup wg;
  std::vector<std::jthread> tasks;
  wg.Add(4);
  tasks.push_back(core::Go(&wg, onFault, [&] {
    OnExit done([&] {
      batchesIn->Close();  // lets the router end even if the buffer failed
      cancelCleaner();
    });
    (*buf)->Consume();
  }));
  tasks.push_back(core::Go(&wg, onFault, [&] {
    OnExit done([&] {
      batchesOut->Close();
      markRouterEnded();
    });
    (*router)->Consume();
  }));
  tasks.push_back(core::Go(&wg, onFault, [&] { (*forwarder)->Consume(); }));
  tasks.push_back(core::Go(&wg, onFault, [&] { (*cleaner)->Monitor(); }));
  wg.Wait();
  tasks.clear();

  log::Info().Msg("Event pipeline exited");
  markRouterEnded();
  markFinished();
  graceTimer.join();
  cancelDelivery();
  cancelCleaner();
  if (fault) std::rethrow_exception(fault);
  return {};
}

}  // namespace ostrel::agent::event::pipeline
