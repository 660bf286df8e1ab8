#include "agent/event/buffer/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/buffer/spool_files.h"
#include "core/log.h"
#include "core/losses.h"

namespace ostrel::agent::event::buffer {
namespace {

using testing::Ev;
using testing::ListNames;
using testing::ReadFile;
using testing::TempDir;
using testing::Texts;

BatchRef MakeBatch(std::vector<std::string> texts) {
  auto b = std::make_shared<Batch>();
  b->Reason = std::string(kManualFlush);
  for (auto& t : texts) b->Events.push_back(Ev(t));
  return b;
}

TEST(RouterTest, Validation) {
  auto ch = std::make_shared<BatchChannel>(0);
  struct Case {
    RouterConfig config;
    std::string want;
  } cases[] = {
      {RouterConfig{}, "FilePath must be provided"},
      {RouterConfig{.FilePath = "/x"}, "An incoming batches channel must be provided"},
      {RouterConfig{.IncomingBatches = ch, .FilePath = "/x"}, "An outgoing batches channel must be provided"},
  };
  for (const Case& c : cases) EXPECT_EQ(NewRouter(c.config).error().Message(), c.want);
}

TEST(RouterTest, CreatesPrivateDirectoryAndClearsTornTemporaries) {
  TempDir dir;
  const auto spool = dir.path() / "events" / "key-dir";
  auto in = std::make_shared<BatchChannel>(0);
  auto out = std::make_shared<BatchChannel>(0);
  ASSERT_TRUE(
      NewRouter(RouterConfig{.IncomingBatches = in, .OutgoingBatches = out, .FilePath = spool.string()})
          .ok());
  for (const auto& p : {dir.path() / "events", spool}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
  }
  testing::WriteFile(spool / "events_1000000000000000000_7.json.tmp", "[\"to");
  ASSERT_TRUE(
      NewRouter(RouterConfig{.IncomingBatches = in, .OutgoingBatches = out, .FilePath = spool.string()})
          .ok());
  EXPECT_TRUE(ListNames(spool).empty());

  testing::WriteFile(dir.path() / "file", "");
  log::CaptureForTest capture;
  auto bad = NewRouter(RouterConfig{
      .IncomingBatches = in, .OutgoingBatches = out, .FilePath = (dir.path() / "file" / "x").string()});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(capture.WithMessage("Impossible to create dir").size(), 1u);
}

TEST(RouterTest, HandsOverToWaitingForwarderElseSpools) {
  TempDir dir;
  log::CaptureForTest capture(log::Level::kDebug);
  auto in = std::make_shared<BatchChannel>(0);
  auto out = std::make_shared<BatchChannel>(0);
  auto router = NewRouter(RouterConfig{.IncomingBatches = in, .OutgoingBatches = out, .FilePath = dir.str()});
  ASSERT_TRUE(router.ok());
  std::jthread task([&] { (*router)->Consume(); });
  struct CloseOnExit {
    BatchChannel& ch;
    ~CloseOnExit() { ch.Close(); }
  } closeIn{*in};

  // Nobody waits on `out`: the batch goes to disk.
  ASSERT_EQ(in->Send(MakeBatch({"first"})), core::SendStatus::kOk);
  // The send returns once the router has the batch; the file follows.
  const auto limit = core::Clock::now() + std::chrono::seconds(20);
  while (ListNames(dir.path()).size() != 1 || !isSpoolFileName(ListNames(dir.path())[0])) {
    ASSERT_LT(core::Clock::now(), limit);
    std::this_thread::yield();
  }

  // With a forwarder waiting, an offer is taken. Until the receiver is in place offers still go to
  // disk, so keep offering numbered batches until one is taken.
  std::atomic<bool> taken{false};
  std::string takenText;
  std::jthread forwarder([&] {
    auto r = out->Recv();
    ASSERT_TRUE(r.ok());
    takenText = Texts((*r.value)->Events).at(0);
    taken = true;
  });
  int offered = 0;
  while (!taken) {
    ASSERT_EQ(in->Send(MakeBatch({"n" + std::to_string(offered++)})), core::SendStatus::kOk);
  }
  forwarder.join();
  in->Close();
  task.join();

  EXPECT_TRUE(out->Closed());
  auto names = ListNames(dir.path());
  EXPECT_EQ(names.size(), static_cast<size_t>(offered)) << "every batch but the taken one is on disk";
  std::vector<std::string> onDisk;
  for (const auto& n : names) onDisk.push_back(ReadFile(dir.path() / n));
  EXPECT_NE(std::find(onDisk.begin(), onDisk.end(), R"(["first"])"), onDisk.end());
  EXPECT_EQ(std::find(onDisk.begin(), onDisk.end(), "[\"" + takenText + "\"]"), onDisk.end());
  EXPECT_EQ(capture.WithMessage("Forwarder is not available, saving batch to file").size(),
            static_cast<size_t>(offered));
  EXPECT_EQ(capture.WithMessage("New batch to route").size(), static_cast<size_t>(offered + 1));
  EXPECT_EQ(capture.WithMessage("Exiting Router").size(), 1u);
}

// A batch that neither the forwarder takes nor the spool can hold is lost, and says so: the loss
// counter grows by its events and one warning carries the count.
TEST(RouterTest, ABatchThatCannotBeSpooledIsCountedAsLost) {
  TempDir dir;
  const auto spool = dir.path() / "spool";
  auto in = std::make_shared<BatchChannel>(0);
  auto out = std::make_shared<BatchChannel>(0);
  auto router =
      NewRouter(RouterConfig{.IncomingBatches = in, .OutgoingBatches = out, .FilePath = spool.string()});
  ASSERT_TRUE(router.ok());
  // The spool directory vanishes under the running agent and a file takes its name.
  std::filesystem::remove_all(spool);
  testing::WriteFile(spool, "");
  log::CaptureForTest capture;
  const uint64_t lostBefore = core::losses::Count(core::losses::Loss::kEventsLost);
  std::jthread task([&] { (*router)->Consume(); });
  ASSERT_EQ(in->Send(MakeBatch({"a", "b"})), core::SendStatus::kOk);
  in->Close();
  task.join();

  EXPECT_EQ(core::losses::Count(core::losses::Loss::kEventsLost) - lostBefore, 2u);
  EXPECT_EQ(capture.WithMessage("Error saving batch to file").size(), 1u);
  const auto warnings = capture.WithMessage("Lost a batch that could not be saved to file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("level":"warn")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(R"("events":2)"), std::string::npos) << warnings[0];
}

// A router whose input keeps its data itself waits for a busy forwarder while it sends
// successfully, and spools at once while it retries, also a batch it was already waiting with.
TEST(RouterTest, WaitsForAHealthyForwarderAndSpoolsWhileItRetries) {
  TempDir dir;
  auto in = std::make_shared<BatchChannel>(0);
  auto out = std::make_shared<BatchChannel>(0);
  auto health = std::make_shared<ForwarderHealth>();
  auto router = NewRouter(RouterConfig{
      .IncomingBatches = in, .OutgoingBatches = out, .FilePath = dir.str(), .WaitWhileHealthy = health});
  ASSERT_TRUE(router.ok());
  std::jthread task([&] { (*router)->Consume(); });
  const auto waitForFiles = [&](size_t n) {
    const auto limit = core::Clock::now() + std::chrono::seconds(20);
    while (ListNames(dir.path()).size() < n && core::Clock::now() < limit) std::this_thread::yield();
    return ListNames(dir.path());
  };

  // Nobody is receiving when the batch comes: it is handed over once the forwarder is free.
  ASSERT_EQ(in->Send(MakeBatch({"waited"})), core::SendStatus::kOk);
  auto taken = out->RecvUntil(core::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(Texts((*taken.value)->Events), std::vector<std::string>{"waited"});

  health->SetRetrying(true);
  ASSERT_EQ(in->Send(MakeBatch({"spooled"})), core::SendStatus::kOk);
  auto names = waitForFiles(1);
  ASSERT_EQ(names.size(), 1u);

  // The forwarder begins retrying while the router waits with a batch.
  health->SetRetrying(false);
  ASSERT_EQ(in->Send(MakeBatch({"then spooled"})), core::SendStatus::kOk);
  health->SetRetrying(true);
  waitForFiles(2);
  in->Close();
  task.join();  // every write is complete
  names = ListNames(dir.path());
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> onDisk;
  for (const auto& n : names) onDisk.push_back(ReadFile(dir.path() / n));
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(onDisk, (std::vector<std::string>{R"(["spooled"])", R"(["then spooled"])"}));
  EXPECT_EQ(out->RecvUntil(core::Clock::now()).status, core::RecvStatus::kClosed)
      << "nothing else handed over";
}

}  // namespace
}  // namespace ostrel::agent::event::buffer
