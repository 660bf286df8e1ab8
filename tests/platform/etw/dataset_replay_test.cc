// The recorded datasets convert to replay files that replay through the library without a single
// decoding error and give back the converted property maps.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "etw-convert/convert.h"
#include "etw/session.h"
#include "platform/etw/linux/replay_etw.h"

namespace ostrel::platform::etw {
namespace {

namespace oe = ostrel::etw;
using tools::etwconvert::ConvertFile;

std::filesystem::path datasetDir() {
  if (const char* d = std::getenv("OSTREL_DATASETS_DIR")) return std::filesystem::path(d) / "windows-events";
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "fixtures" / "datasets" / "windows-events";
}

TEST(DatasetReplayConcurrencyTest, EveryRecordedEventReplaysWithItsProperties) {
  const struct {
    const char* file;
    size_t events;
  } files[] = {{"covenant_com_wsman_automation.zip", 811},
               {"cmd_psexec_lsa_secrets_dump.zip", 286},
               {"schtask_create.zip", 1041},
               {"empire_launcher_sct_regsvr32.zip", 2390}};
  ASSERT_TRUE(std::filesystem::exists(datasetDir() / files[0].file)) << "no datasets at " << datasetDir();
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    auto converted = ConvertFile((datasetDir() / f.file).string(), {});
    ASSERT_TRUE(converted.ok()) << converted.error().Message();
    ASSERT_EQ(converted->events.size(), f.events);

    std::string lines;
    std::map<std::string, std::vector<const ReplayEvent*>> bySession;
    for (const auto& e : converted->events) {
      lines += FormatReplayLine(e) + "\n";
      bySession[e.session].push_back(&e);
    }
    auto replay = ReplayEtw::FromText(lines, f.file);
    ASSERT_TRUE(replay.ok()) << replay.error().Message();

    struct Received {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<core::Value::Map> maps;
      std::vector<uint16_t> ids;
      std::vector<std::string> errors;
    };
    std::map<std::string, Received> received;
    std::vector<std::unique_ptr<oe::Session>> sessions;
    std::vector<std::thread> threads;
    for (const auto& [name, events] : bySession) {
      auto s = oe::NewSessionNoCreate(**replay, {oe::WithName(name)});
      ASSERT_TRUE(s.ok());
      sessions.push_back(std::move(*s));
      Received& r = received[name];
      oe::Session* session = sessions.back().get();
      threads.emplace_back([session, &r] {
        core::Error err = session->Process([&r](const oe::Event& e) {
          core::Value::Map m;
          core::Error decodeErr = e.EventProperties(m);
          std::lock_guard lock(r.mu);
          if (decodeErr) r.errors.push_back(decodeErr.Message());
          r.maps.push_back(std::move(m));
          r.ids.push_back(e.Header.ID);
          r.cv.notify_all();
        });
        EXPECT_TRUE(err.Ok()) << err.Message();
      });
    }
    for (auto& [name, events] : bySession) {
      Received& r = received[name];
      std::unique_lock lock(r.mu);
      r.cv.wait(lock, [&] { return r.maps.size() >= events.size(); });
    }
    for (auto& s : sessions) EXPECT_TRUE(s->Close().Ok());
    for (auto& t : threads) t.join();

    for (const auto& [name, events] : bySession) {
      const Received& r = received[name];
      ASSERT_TRUE(r.errors.empty()) << name << ": " << r.errors.front();
      ASSERT_EQ(r.maps.size(), events.size());
      for (size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(r.ids[i], events[i]->header.id) << name << " #" << i;
        ASSERT_EQ(r.maps[i], events[i]->properties) << name << " #" << i;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::platform::etw
