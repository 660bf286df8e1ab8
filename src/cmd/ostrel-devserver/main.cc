// ostrel-devserver: the development server that the agent talks to on this machine. Its
// agent-facing listeners (HTTP and HTTPS on 127.0.0.1) serve the intake on "/batch", showing every
// accepted event as one line on standard output (or in --output), and the management side of the
// command channel, showing every query result as one line (or in --results), and the release
// downloads of the agent's updater; a control listener lets tests and people queue queries, publish
// releases and change the answers while it runs. SIGINT or SIGTERM stops it.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "core/duration.h"
#include "devserver/control.h"
#include "devserver/dev_ca.h"
#include "devserver/event_sink.h"
#include "devserver/intake.h"
#include "devserver/listener.h"
#include "devserver/management.h"
#include "devserver/releases.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "ostrel-devserver: %s\n", what.c_str());
  return 1;
}

ostrel::core::Result<std::unique_ptr<ostrel::devserver::EventSink>> openSink(const std::string& path) {
  if (path.empty()) return std::make_unique<ostrel::devserver::EventSink>();
  return ostrel::devserver::EventSink::OpenFile(path);
}

void announce(const std::string& line) {
  std::fprintf(stderr, "ostrel-devserver: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  CLI::App app{"Development server for the Ostrel endpoint agent (intake and control on loopback)"};
  int port = 0;
  int tlsPort = 0;
  int controlPort = 0;
  std::string stateDir = ".ostrel-devserver";
  std::string output;
  std::string results;
  std::string intakeKey;
  std::string token;
  int status = 0;
  std::string delay;
  // The build's development signing key, made next to the public key compiled into its agent; empty
  // in a release build.
  std::string releaseSigningKey = OSTREL_DEV_SIGNING_KEY;
  app.add_option("--port", port, "HTTP port on 127.0.0.1 for the agent; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--tls-port", tlsPort, "HTTPS port on 127.0.0.1 for the agent; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--control-port", controlPort, "HTTP port on 127.0.0.1 for the control endpoints")
      ->check(CLI::Range(0, 65535));
  app.add_option("--state-dir", stateDir, "where the development CA, certificates and keys are kept")
      ->capture_default_str();
  app.add_option("--output", output, "append received events to this file instead of standard output");
  app.add_option("--results", results,
                 "append received query results to this file instead of standard output");
  app.add_option("--intake-key", intakeKey, "accept only this intake key (default: any)");
  app.add_option("--token", token, "management side: accept only this bearer token (default: any)");
  app.add_option("--status", status, "answer every well-formed batch with this HTTP status")
      ->check(CLI::Range(100, 599));
  app.add_option("--delay", delay, "wait this long before answering (\"250ms\", \"2s\")");
  app.add_option("--release-signing-key", releaseSigningKey,
                 "RSA private key (PEM) that signs published releases; default: this build's development key")
      ->capture_default_str();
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

  auto sink = openSink(output);
  if (!sink.ok()) return fail(sink.error().Message());
  auto resultSink = openSink(results);
  if (!resultSink.ok()) return fail(resultSink.error().Message());
  auto tls = devserver::EnsureDevelopmentCertificates(stateDir);
  if (!tls.ok()) return fail(tls.error().Message());
  auto management = devserver::Management::New(
      {.StateDirectory = stateDir, .IntakeKey = intakeKey, .Token = token}, **resultSink);
  if (!management.ok()) return fail(management.error().Message());
  auto releases = devserver::Releases::New(releaseSigningKey);
  if (!releases.ok()) return fail(releases.error().Message());

  // Signals are taken by a dedicated wait, so the server threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devserver::Intake intake(options, **sink);
  const auto agentRoutes = [&](httplib::Server& server) {
    intake.Register(server);
    (*management)->Register(server);
    (*releases)->Register(server);
  };
  devserver::Listener http(agentRoutes);
  devserver::Listener https(agentRoutes, *tls);
  devserver::Listener control([&](httplib::Server& server) {
    devserver::Management* m = management->get();
    devserver::RegisterControl(
        server,
        {.BatchIntake = &intake,
         .AgentFacing = {&http, &https},
         .QueueQuery = [m](std::string agentId, std::string query) { return m->QueueQuery(agentId, query); },
         .ForceManagementStatus = [m](int status, int times) { m->ForceStatus(status, times); },
         .Agents = [m] { return m->Agents(); },
         .ReleaseFiles = releases->get()});
  });

  auto httpPort = http.Open(port);
  if (!httpPort.ok()) return fail(httpPort.error().Message());
  auto httpsPort = https.Open(tlsPort);
  if (!httpsPort.ok()) return fail(httpsPort.error().Message());
  auto ctlPort = control.Open(controlPort);
  if (!ctlPort.ok()) return fail(ctlPort.error().Message());
  const std::string batchPath(devserver::kBatchPath);
  announce(fmt::format("intake listening on http://127.0.0.1:{}{}", *httpPort, batchPath));
  announce(fmt::format("intake listening on https://127.0.0.1:{}{}", *httpsPort, batchPath));
  announce(fmt::format("management listening on https://127.0.0.1:{} (and http://127.0.0.1:{})", *httpsPort,
                       *httpPort));
  announce(fmt::format("development CA at {}", tls->CACert));
  announce(fmt::format("control listening on http://127.0.0.1:{}", *ctlPort));

  int received = 0;
  sigwait(&stopSignals, &received);
  control.Close();
  https.Close();
  http.Close();
  announce(
      fmt::format("stopped after {} batches, {} events", intake.AcceptedBatches(), intake.AcceptedEvents()));
  return 0;
}
