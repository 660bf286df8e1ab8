#include "agent/event/buffer/forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/buffer/file_locks.h"
#include "agent/event/buffer/spool_files.h"
#include "core/log.h"
#include "core/losses.h"
#include "support/eventually.h"

namespace ostrel::agent::event::buffer {
namespace {

using namespace std::chrono_literals;
using testing::Ev;
using testing::ListNames;
using testing::ScriptedSender;
using testing::TempDir;
using testing::WriteFile;

shipper::Acknowledgment Ok() { return {}; }
shipper::Acknowledgment Retry() { return {core::Error::New("503"), true}; }
shipper::Acknowledgment Final() { return {core::Error::New("400 bad key"), false}; }

BatchRef MakeBatch(const std::string& text) {
  auto b = std::make_shared<Batch>();
  b->Events.push_back(Ev(text));
  return b;
}

struct Fixture {
  TempDir dir;
  std::pair<core::Context, core::CancelFunc> ctx = core::WithCancel(core::Context::Background());
  std::shared_ptr<BatchChannel> batches = std::make_shared<BatchChannel>(0);
  std::shared_ptr<ScriptedSender> sender;
  std::unique_ptr<Forwarder> forwarder;

  explicit Fixture(ScriptedSender::Answer answer, core::Duration backoffMaxElapsedTime = {})
      : sender(std::make_shared<ScriptedSender>(std::move(answer))) {
    auto f = NewForwarder(ForwarderConfig{.Context = ctx.first,
                                          .Batches = batches,
                                          .Shipper = sender,
                                          .FilePath = dir.str(),
                                          .BackoffInitialInterval = 1ms,
                                          .BackoffMaxElapsedTime = backoffMaxElapsedTime,
                                          .BackoffMaxInterval = 4ms,
                                          .FilePollInterval = 2ms});
    forwarder = std::move(f.value());
  }
  ~Fixture() { ctx.second(); }
  void Spool(const std::string& name, const std::string& text) {
    WriteFile(dir.path() / name, "[\"" + text + "\"]");
  }
};

TEST(ForwarderTest, Validation) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto ch = std::make_shared<BatchChannel>(0);
  auto sender = std::make_shared<ScriptedSender>([](auto&) { return Ok(); });
  struct Case {
    ForwarderConfig config;
    std::string want;
  } cases[] = {
      {ForwarderConfig{}, "filePath must be provided"},
      {ForwarderConfig{.FilePath = "/x"}, "context must be provided"},
      {ForwarderConfig{.Context = ctx, .FilePath = "/x"}, "a shipper must be provided"},
      {ForwarderConfig{.Context = ctx, .Shipper = sender, .FilePath = "/x"},
       "a batches channel must be provided"},
  };
  for (const Case& c : cases) EXPECT_EQ(NewForwarder(c.config).error().Message(), c.want);
  auto f = NewForwarder(ForwarderConfig{.Context = ctx, .Batches = ch, .Shipper = sender, .FilePath = "/x"});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->GetConfig().BackoffInitialInterval, 500ms);
  EXPECT_EQ((*f)->GetConfig().BackoffMaxInterval, 60s);
  EXPECT_EQ((*f)->GetConfig().BackoffMaxElapsedTime, 0s);
  EXPECT_EQ((*f)->GetConfig().NumConsummers, 1);
  EXPECT_EQ((*f)->GetConfig().FilePollInterval, 5s);
  cancel();
}

TEST(ForwarderTest, SpooledFilesGoFirstOldestFirstThenQueue) {
  Fixture fx([](auto&) { return Ok(); });
  fx.Spool("events_1000000000000000002_1.json", "second");
  fx.Spool("events_1000000000000000001_9.json", "first");
  fx.Spool("events_1000000000000000003_1.json.tmp", "torn temporary");
  fx.Spool("notes.json", "not a spool file");
  std::jthread task([&] { fx.forwarder->Consume(); });
  ASSERT_EQ(fx.batches->Send(MakeBatch("fresh")), core::SendStatus::kOk);
  fx.batches->Close();
  task.join();

  std::vector<std::vector<std::string>> want = {{"first"}, {"second"}, {"fresh"}};
  EXPECT_EQ(fx.sender->Attempts(), want);
  EXPECT_EQ(ListNames(fx.dir.path()),
            (std::vector<std::string>{"events_1000000000000000003_1.json.tmp", "notes.json"}));
  EXPECT_FALSE(isFileLocked("events_1000000000000000001_9.json"));
}

TEST(ForwarderTest, RetriesUntilAcceptedAndDropsFinalRefusals) {
  log::CaptureForTest capture;
  const uint64_t droppedBefore = core::losses::Count(core::losses::Loss::kBatchesDropped);
  std::atomic<int> calls{0};
  Fixture fx([&](const std::vector<RawEvent>& events) {
    if (testing::Texts(events)[0] == "refused") return Final();
    return ++calls <= 3 ? Retry() : Ok();
  });
  fx.Spool("events_1000000000000000001_1.json", "refused");
  fx.Spool("events_1000000000000000002_1.json", "flaky");
  std::jthread task([&] { fx.forwarder->Consume(); });
  fx.batches->Close();
  task.join();

  auto attempts = fx.sender->Attempts();
  ASSERT_EQ(attempts.size(), 5u) << "one refusal, three failures, one success";
  EXPECT_EQ(attempts[0], std::vector<std::string>{"refused"});
  EXPECT_TRUE(ListNames(fx.dir.path()).empty()) << "delivered and refused files are both deleted";
  EXPECT_EQ(capture.WithMessage("Non retryable error returned by the shipper").size(), 1u);
  EXPECT_TRUE(capture.WithMessage("Sending events failed").empty());
  EXPECT_EQ(core::losses::Count(core::losses::Loss::kBatchesDropped) - droppedBefore, 1u);
  const auto dropped = capture.WithMessage("Dropped a batch the intake refused");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(R"("level":"warn")"), std::string::npos) << dropped[0];
}

// A sender that takes spool files as they stand, as the intake shipper does.
class EncodedSender : public ScriptedSender {
 public:
  EncodedSender() : ScriptedSender([](auto&) { return Ok(); }) {}
  std::optional<Envelope> EncodedEnvelope() const override { return Envelope{"{\"jsons\":", "}"}; }
  shipper::Acknowledgment SendPayload(std::string_view payload) override {
    std::lock_guard lock(mu_);
    payloads_.emplace_back(payload);
    return Ok();
  }
  std::vector<std::string> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> payloads_;
};

TEST(ForwarderTest, SpooledFileGoesAsItStandsToASenderThatTakesItAndBadOnesAreDeleted) {
  log::CaptureForTest capture;
  TempDir dir;
  auto sender = std::make_shared<EncodedSender>();
  auto batches = std::make_shared<BatchChannel>(0);
  auto forwarder = NewForwarder(ForwarderConfig{.Context = core::Context::Background(),
                                                .Batches = batches,
                                                .Shipper = sender,
                                                .FilePath = dir.str(),
                                                .FilePollInterval = 2ms})
                       .value();
  const std::string spooled = R"([ "a\"b" , null ])";
  WriteFile(dir.path() / "events_1000000000000000001_1.json", spooled);
  WriteFile(dir.path() / "events_1000000000000000002_1.json", R"(["a",1])");
  // Invalid UTF-8 goes the decoding way (which replaces it), never on to the intake as it stands.
  WriteFile(dir.path() / "events_1000000000000000003_1.json", "[\"bad \xff byte\"]");
  std::jthread task([&] { forwarder->Consume(); });
  ASSERT_EQ(batches->Send(MakeBatch("fresh")), core::SendStatus::kOk);
  batches->Close();
  task.join();

  EXPECT_EQ(sender->Payloads(), std::vector<std::string>{"{\"jsons\":" + spooled + "}"});
  EXPECT_EQ(sender->Attempts(), (std::vector<std::vector<std::string>>{{"bad \uFFFD byte"}, {"fresh"}}));
  EXPECT_TRUE(ListNames(dir.path()).empty());
  EXPECT_EQ(capture.WithMessage("Impossible to unmarshall events from file").size(), 1u);
}

TEST(ForwarderTest, UndecodableFileIsDeletedAfterOneLoad) {
  log::CaptureForTest capture;
  Fixture fx([](auto&) { return Ok(); });
  WriteFile(fx.dir.path() / "events_1000000000000000001_1.json", "[\"torn");
  std::jthread task([&] { fx.forwarder->Consume(); });
  fx.batches->Close();
  task.join();
  EXPECT_TRUE(fx.sender->Attempts().empty());
  EXPECT_TRUE(ListNames(fx.dir.path()).empty());
  EXPECT_EQ(capture.WithMessage("Impossible to unmarshall events from file").size(), 1u);
}

TEST(ForwarderTest, CancelledSendOfQueueBatchIsSpooledWithoutFailureLine) {
  log::CaptureForTest capture;
  Fixture fx([](auto&) { return Retry(); });
  std::jthread task([&] { fx.forwarder->Consume(); });
  ASSERT_EQ(fx.batches->Send(MakeBatch("in flight")), core::SendStatus::kOk);
  // Once retrying, close the queue and cancel: the batch must land on disk.
  while (fx.sender->Attempts().size() < 2) std::this_thread::yield();
  fx.batches->Close();
  fx.ctx.second();
  task.join();
  auto names = ListNames(fx.dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(isSpoolFileName(names[0]));
  EXPECT_EQ(testing::ReadFile(fx.dir.path() / names[0]), R"(["in flight"])");
  EXPECT_TRUE(capture.WithMessage("Sending events failed").empty());
}

// During an outage the batch being retried is the only copy of its events: it goes to disk after
// its first failed send and counts as settled from then on, and it is still the one sent first.
TEST(ForwarderTest, BatchRetriedDuringAnOutageIsKeptOnDiskAndSettled) {
  std::atomic<bool> intakeUp{false};
  Fixture fx([&](auto&) { return intakeUp.load() ? Ok() : Retry(); });
  std::atomic<uint64_t> settled{0};
  auto health = std::make_shared<ForwarderHealth>();
  auto f = NewForwarder(
      ForwarderConfig{.Context = fx.ctx.first,
                      .Batches = fx.batches,
                      .Shipper = fx.sender,
                      .FilePath = fx.dir.str(),
                      .BackoffInitialInterval = 1ms,
                      .BackoffMaxInterval = 4ms,
                      .FilePollInterval = 2ms,
                      .Settled = std::make_shared<Settlement>([&](uint64_t n) { settled.store(n); }),
                      .Health = health});
  ASSERT_TRUE(f.ok());
  std::jthread task([&] { (*f)->Consume(); });
  auto batch = MakeBatch("in flight");
  batch->End = 1;
  ASSERT_EQ(fx.batches->Send(batch), core::SendStatus::kOk);
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return settled.load() == 1; }));
  auto names = ListNames(fx.dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(testing::ReadFile(fx.dir.path() / names[0]), R"(["in flight"])");
  EXPECT_TRUE(isFileLocked(names[0])) << "no other task may send or clean it meanwhile";
  EXPECT_TRUE(health->Retrying());

  intakeUp.store(true);
  fx.batches->Close();
  task.join();
  const auto attempts = fx.sender->Attempts();
  ASSERT_GE(attempts.size(), 2u);
  for (const auto& a : attempts) EXPECT_EQ(a, std::vector<std::string>{"in flight"});
  EXPECT_TRUE(ListNames(fx.dir.path()).empty()) << "delivered once, from memory, and its file removed";
  EXPECT_FALSE(isFileLocked(names[0]));
  EXPECT_FALSE(health->Retrying()) << "the last send succeeded";
}

TEST(ForwarderTest, CancelledSendOfFileKeepsTheFile) {
  Fixture fx([](auto&) { return Retry(); });
  fx.Spool("events_1000000000000000001_1.json", "kept");
  std::jthread task([&] { fx.forwarder->Consume(); });
  while (fx.sender->Attempts().size() < 2) std::this_thread::yield();
  fx.ctx.second();
  fx.batches->Close();
  task.join();
  EXPECT_EQ(ListNames(fx.dir.path()), std::vector<std::string>{"events_1000000000000000001_1.json"});
  EXPECT_FALSE(isFileLocked("events_1000000000000000001_1.json"));
}

TEST(ForwarderTest, IdleConsumerFindsFileWrittenAfterItLooked) {
  Fixture fx([](auto&) { return Ok(); });
  std::jthread task([&] { fx.forwarder->Consume(); });
  // The consumer is (or soon will be) waiting for a batch; no batch ever comes.
  ASSERT_TRUE(saveToFile({Ev("late")}, fx.dir.path()).ok());
  while (fx.sender->Attempts().empty()) std::this_thread::yield();
  // A file that arrives without a name being released here (put there by another process) is
  // found at the next look after the file poll interval.
  testing::WriteFile(fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-outside"),
                     R"(["from outside"])");
  std::filesystem::rename(fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-outside"),
                          fx.dir.path() / "events_1000000000000000001_1.json");
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return fx.sender->Attempts().size() >= 2; }));
  fx.batches->Close();
  task.join();
  EXPECT_EQ(fx.sender->Attempts(), (std::vector<std::vector<std::string>>{{"late"}, {"from outside"}}));
  EXPECT_TRUE(ListNames(fx.dir.path()).empty());
}

// The consumer works through one listing of a backlog; a file whose send gave up is still the
// oldest, and goes again before the rest of that listing.
TEST(ForwarderTest, FileKeptAfterAFailedSendGoesAgainBeforeNewerOnes) {
  log::CaptureForTest capture;
  std::atomic<int> olderCalls{0};
  Fixture fx(
      [&](const std::vector<RawEvent>& events) {
        return testing::Texts(events)[0] == "older" && olderCalls++ == 0 ? Retry() : Ok();
      },
      1ns);  // gives up after the first failure
  fx.Spool("events_1000000000000000001_1.json", "older");
  fx.Spool("events_1000000000000000002_1.json", "newer");
  fx.Spool("events_1000000000000000003_1.json", "newest");
  std::jthread task([&] { fx.forwarder->Consume(); });
  fx.batches->Close();
  task.join();
  std::vector<std::vector<std::string>> want = {{"older"}, {"older"}, {"newer"}, {"newest"}};
  EXPECT_EQ(fx.sender->Attempts(), want);
  EXPECT_EQ(capture.WithMessage("Sending events failed").size(), 1u);
  EXPECT_TRUE(ListNames(fx.dir.path()).empty());
}

TEST(ForwarderTest, FileTakenByAnotherTaskIsSkipped) {
  Fixture fx([](auto&) { return Ok(); });
  fx.Spool("events_1000000000000000001_1.json", "busy");
  ASSERT_TRUE(lockFile("events_1000000000000000001_1.json"));
  std::jthread task([&] { fx.forwarder->Consume(); });
  fx.batches->Close();
  task.join();
  unlockFile("events_1000000000000000001_1.json");
  EXPECT_TRUE(fx.sender->Attempts().empty());
  EXPECT_EQ(ListNames(fx.dir.path()).size(), 1u);
}

}  // namespace
}  // namespace ostrel::agent::event::buffer
