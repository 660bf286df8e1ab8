// ostrel-devserver: the development server that the agent talks to on this machine. It serves the
// intake on http://127.0.0.1:<port>/batch and shows every accepted event as one line on standard
// output (or in --output). SIGINT or SIGTERM stops it.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/duration.h"
#include "devserver/event_sink.h"
#include "devserver/intake.h"
#include "devserver/server.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  CLI::App app{"Development server for the Ostrel endpoint agent (intake on loopback)"};
  int port = 0;
  std::string output;
  std::string intakeKey;
  int status = 0;
  std::string delay;
  app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--output", output, "append received events to this file instead of standard output");
  app.add_option("--intake-key", intakeKey, "accept only this intake key (default: any)");
  app.add_option("--status", status, "answer every well-formed batch with this HTTP status")
      ->check(CLI::Range(100, 599));
  app.add_option("--delay", delay, "wait this long before answering (\"250ms\", \"2s\")");
  CLI11_PARSE(app, argc, argv);

  devserver::IntakeOptions options{.IntakeKey = intakeKey, .Status = status};
  if (!delay.empty()) {
    auto d = core::ParseDuration(delay);
    if (!d.ok()) {
      std::fprintf(stderr, "ostrel-devserver: --delay: %s\n", d.error().Message().c_str());
      return 2;
    }
    options.Delay = *d;
  }

  std::unique_ptr<devserver::EventSink> sink;
  if (output.empty()) {
    sink = std::make_unique<devserver::EventSink>();
  } else {
    auto opened = devserver::EventSink::OpenFile(output);
    if (!opened.ok()) {
      std::fprintf(stderr, "ostrel-devserver: %s\n", opened.error().Message().c_str());
      return 1;
    }
    sink = std::move(*opened);
  }

  // Signals are taken by a dedicated wait, so the server threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devserver::Server server;
  devserver::Intake intake(options, *sink);
  intake.Register(server.Http());
  auto bound = server.Bind(port);
  if (!bound.ok()) {
    std::fprintf(stderr, "ostrel-devserver: %s\n", bound.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "ostrel-devserver: intake listening on http://127.0.0.1:%d%s\n", *bound,
               std::string(devserver::kBatchPath).c_str());
  std::fflush(stderr);

  std::thread serving([&] { server.Run(); });
  int received = 0;
  sigwait(&stopSignals, &received);
  server.Stop();
  serving.join();
  std::fprintf(stderr, "ostrel-devserver: stopped after %lld batches, %lld events\n",
               static_cast<long long>(intake.AcceptedBatches()),
               static_cast<long long>(intake.AcceptedEvents()));
  return 0;
}
