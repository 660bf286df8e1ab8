// The session library against the scripted fake: the blocks it passes, byte for byte, and how it
// reads the status codes it gets back.

#include "etw/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "etw/errors.h"
#include "etw/guid.h"
#include "platform/etw/layout.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/etw/record_builder.h"

namespace ostrel::etw {
namespace {

namespace pe = platform::etw;
using platform::fake::FakeEtw;
using platform::fake::RecordBuilder;

const Guid kProvider = *ParseGuid("{3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}");
const Guid kOther = *ParseGuid("22fb2cd6-0e7b-422b-a0c7-2fad1fd0e716");

uint32_t u32(const std::vector<uint8_t>& b, size_t off) { return pe::Load<uint32_t>(b.data(), off); }

std::unique_ptr<Session> mustSession(FakeEtw& fake, std::vector<SessionOption> opts) {
  auto s = NewSession(fake, opts);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(SessionTest, PropertiesBlockHasOnlyTheDocumentedMembers) {
  FakeEtw fake;
  auto s = mustSession(fake, {WithName("Generic.Kernel.Tracing.Session"), WithFlags({1})});
  auto starts = fake.Calls("StartTrace");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].text, u"Generic.Kernel.Tracing.Session");
  const auto& b = starts[0].block;
  ASSERT_EQ(b.size(), 182u);
  EXPECT_EQ(u32(b, 0), 182u);
  EXPECT_EQ(u32(b, 40), 1u);
  EXPECT_EQ(u32(b, 44), 0x20000u);
  EXPECT_EQ(u32(b, 64), 0x100u);
  EXPECT_EQ(u32(b, 72), 1u);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i < 4 || (i >= 40 && i < 48) || (i >= 64 && i < 68) || (i >= 72 && i < 76)) continue;
    EXPECT_EQ(b[i], 0) << "byte " << i;
  }
  // A non-extended flag needs no group mask.
  EXPECT_TRUE(fake.Calls("TraceQueryInformation").empty());
  EXPECT_TRUE(fake.Calls("TraceSetInformation").empty());
}

TEST(SessionTest, SystemLoggerModeDependsOnWindowsVersion) {
  struct Case {
    uint32_t major, minor;
    uint32_t mode;
    std::u16string name;
  } cases[] = {
      {10, 0, 0x2000100, u"sys"},          // code 4
      {6, 2, 0x2000100, u"sys"},           // code 3
      {6, 1, 0x100, u"NT Kernel Logger"},  // code 2 (Windows 7)
      {6, 0, 0x100, u"NT Kernel Logger"},  // code 1
  };
  for (const auto& c : cases) {
    FakeEtw fake;
    fake.SetVersion(c.major, c.minor);
    auto s = mustSession(fake, {WithName("sys"), WithLogFileModes({kSystemLoggerMode})});
    auto start = fake.Calls("StartTrace").at(0);
    EXPECT_EQ(u32(start.block, 64), c.mode) << c.major << "." << c.minor;
    EXPECT_EQ(start.text, c.name) << c.major << "." << c.minor;
    EXPECT_EQ(s->Config().Name, "sys");
    EXPECT_EQ(fake.Calls("RtlGetVersion").at(0).args[0], 284u);
  }
}

TEST(SessionTest, ExtendedFlagsGoThroughTheGroupMask) {
  FakeEtw fake;
  fake.SetGroupMask({1, 2, 3, 4, 5, 6, 7, 8});
  auto s = mustSession(fake, {WithName("k"), WithFlags({0x80000040, 0x10})});
  EXPECT_EQ(u32(fake.Calls("StartTrace").at(0).block, 72), 0x10u);
  auto q = fake.Calls("TraceQueryInformation");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].args, (std::vector<uint64_t>{100, 4, 32}));
  auto sets = fake.Calls("TraceSetInformation");
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].block.size(), 32u);
  const uint32_t want[8] = {1, 2, 3, 4, 0x80000040, 6, 7, 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(u32(sets[0].block, 4 * i), want[i]) << i;
}

TEST(SessionTest, ZeroFlagClearsTheGroupMaskFirst) {
  FakeEtw fake;
  fake.SetGroupMask({9, 9, 9, 9, 9, 9, 9, 9});
  auto s = mustSession(fake, {WithName("k"), WithFlags({0})});
  auto sets = fake.Calls("TraceSetInformation");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].block, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(u32(sets[1].block, 16), 0u);
  EXPECT_EQ(u32(sets[1].block, 0), 9u);
}

TEST(SessionTest, FlagFailureClosesTheStartedSession) {
  struct Case {
    std::function<void(FakeEtw&)> setup;
    std::string message;
  } cases[] = {
      {[](FakeEtw& f) { f.SetTraceInformationAbsent(true); },
       "failed to set flags; TraceQueryInformation is only supported on Windows 8+"},
      {[](FakeEtw& f) { f.Script("TraceQueryInformation", {5}); },
       "failed to set flags; TraceQueryInformation failed; Access is denied."},
      {[](FakeEtw& f) { f.Script("TraceSetInformation", {87}); },
       "failed to set flags; TraceSetInformation failed; The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    FakeEtw fake;
    c.setup(fake);
    auto s = NewSession(fake, {WithName("k"), WithFlags({0x80000040})});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.message);
    auto stops = fake.Calls("ControlTrace");
    ASSERT_EQ(stops.size(), 1u) << c.message;
    EXPECT_EQ(stops[0].args, (std::vector<uint64_t>{100, 1}));
  }
}

TEST(SessionTest, StartFailures) {
  FakeEtw fake;
  fake.Script("StartTrace", {183, 5});
  auto s = NewSession(fake, {WithName("taken")});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "session \"taken\" already exist");
  EXPECT_TRUE(core::Is(s.error(), NewExistsError("taken")));
  EXPECT_FALSE(core::Is(s.error(), NewExistsError("other")));
  EXPECT_EQ(s.error().Code(), 183);
  ASSERT_NE(core::As<ExistsError>(s.error()), nullptr);
  EXPECT_EQ(core::As<ExistsError>(s.error())->SessionName, "taken");

  auto s2 = NewSession(fake, {WithName("x")});
  ASSERT_FALSE(s2.ok());
  EXPECT_EQ(s2.error().Message(), "StartTraceW failed; Access is denied.");
  EXPECT_EQ(s2.error().Code(), 5);

  auto s3 = NewSession(fake, {WithName(std::string("a\0b", 3))});
  ASSERT_FALSE(s3.ok());
  EXPECT_EQ(s3.error().Message(), "incorrect session name; invalid argument");
}

TEST(SessionTest, ExistsErrorOnKernelLoggerCarriesTheConfiguredName) {
  FakeEtw fake;
  fake.SetVersion(6, 1);
  fake.Script("StartTrace", {183});
  auto s = NewSession(fake, {WithName("mine"), WithLogFileModes({kSystemLoggerMode})});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(core::Is(s.error(), NewExistsError("mine")));
}

TEST(SessionTest, DefaultNameComesFromANewGuidOrRandomLetters) {
  FakeEtw fake;
  auto s = mustSession(fake, {});
  EXPECT_EQ(s->Config().Name, "ostrel-etw-{A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF}");
  fake.Script("CoCreateGuid", {0x80004005u});
  const std::string name = randomName(fake);
  ASSERT_EQ(name.size(), 32u);
  for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
}

TEST(SessionTest, EventIdFiltersMergeIntoOneDescriptor) {
  FakeEtw fake;
  auto s = mustSession(fake, {WithName("u")});
  ASSERT_TRUE(s->AddProvider(kProvider, {WithLevel(4), WithMatchKeywords(0xF0, 0x0F), WithProperty(0x1),
                                         WithProperty(0x40), WithFilter(NewEventIdFilter({1, 2}, true)),
                                         WithFilter(NewEventIdFilter({3}, true))})
                  .Ok());
  auto en = fake.Calls("EnableTraceEx2");
  ASSERT_EQ(en.size(), 1u);
  EXPECT_EQ(en[0].guid, kProvider);
  EXPECT_EQ(en[0].args, (std::vector<uint64_t>{100, 1, 4, 0xF0, 0x0F, 0}));
  const auto& p = en[0].block;
  EXPECT_EQ(u32(p, 0), 2u);     // version 2
  EXPECT_EQ(u32(p, 4), 0x41u);  // enable properties OR-ed
  EXPECT_EQ(u32(p, 8), 0u);
  EXPECT_EQ(u32(p, 40), 1u);  // one descriptor
  ASSERT_EQ(en[0].filters.size(), 1u);
  EXPECT_EQ(en[0].filters[0], (std::vector<uint8_t>{1, 0, 3, 0, 1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(en[0].filterTypes, std::vector<uint32_t>{0x80000200});
  EXPECT_EQ(s->Guids(), std::vector<Guid>{kProvider});

  ASSERT_TRUE(s->AddProvider(kOther, {WithFilter(NewEventIdFilter({5}, false))}).Ok());
  auto negative = fake.Calls("EnableTraceEx2").at(1);
  ASSERT_EQ(negative.filters.size(), 1u);
  EXPECT_EQ(negative.filters[0], (std::vector<uint8_t>{0, 0, 1, 0, 5, 0}));
  EXPECT_EQ(pe::Load<uint32_t>(negative.block.data(), 40), 1u);
}

TEST(SessionTest, ProviderWithoutFiltersAndWithRundown) {
  FakeEtw fake;
  auto s = mustSession(fake, {WithName("u")});
  ASSERT_TRUE(s->AddProvider(kProvider, {WithRundown(true)}).Ok());
  auto en = fake.Calls("EnableTraceEx2");
  ASSERT_EQ(en.size(), 2u);
  EXPECT_EQ(en[0].args[1], 1u);
  EXPECT_EQ(en[0].args[2], 5u);  // default level: verbose
  EXPECT_EQ(en[1].args[1], 2u);  // capture state
  EXPECT_EQ(u32(en[0].block, 40), 0u);
  EXPECT_EQ(pe::Load<uint64_t>(en[0].block.data(), 32), 0u);
}

TEST(SessionTest, AddProviderFailuresLeaveNoBookkeeping) {
  struct Case {
    std::vector<ProviderOption> opts;
    std::vector<pe::Status> enable;
    std::string message;
  } cases[] = {
      {{WithFilter(NewEventIdFilter({1}, true)), WithFilter(NewEventIdFilter({2}, false))},
       {},
       "failed to subscribe to provider; could not add filter: can't use positive and negative Event ID "
       "filters "
       "together"},
      {{},
       {5},
       "failed to subscribe to provider; EVENT_CONTROL_CODE_ENABLE_PROVIDER failed for GUID "
       "{3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}; Access is denied."},
      {{WithRundown(true)},
       {0, 87},
       "failed to subscribe to provider; EVENT_CONTROL_CODE_CAPTURE_STATE failed for "
       "GUID {3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}; The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    FakeEtw fake;
    auto s = mustSession(fake, {WithName("u")});
    fake.Script("EnableTraceEx2", c.enable);
    core::Error err = s->AddProvider(kProvider, c.opts);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(s->Guids().empty());
  }
}

TEST(SessionConcurrencyTest, CloseDisablesClosesAndStops) {
  struct Case {
    std::vector<pe::Status> disable, closeTrace, stop;
    std::string message;  // empty: success
    size_t stops;
  } cases[] = {
      {{1168, 1168}, {}, {234}, "", 1},
      {{}, {7007}, {}, "", 1},
      {{5, 0},
       {},
       {},
       "failed to disable provider; EVENT_CONTROL_CODE_DISABLE_PROVIDER failed for GUID "
       "{3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}; Access is denied.",
       1},
      {{}, {5}, {}, "failed to close the trace; Access is denied.", 1},
      {{}, {}, {5}, "failed to stop session; Access is denied.", 1},
  };
  for (const auto& c : cases) {
    FakeEtw fake;
    auto s = mustSession(fake, {WithName("u")});
    ASSERT_TRUE(s->AddProvider(kProvider).Ok());
    ASSERT_TRUE(s->AddProvider(kOther).Ok());
    fake.Script("EnableTraceEx2", c.disable);
    fake.Script("CloseTrace", c.closeTrace);
    fake.Script("ControlTrace", c.stop);
    std::thread t([&] { EXPECT_TRUE(s->Process([](const Event&) {}).Ok()); });
    fake.WaitIdle();
    // Whatever fails, the blocked Process ends: by the closed handle or by the stopped session.
    EXPECT_EQ(s->Close().Message(), c.message);
    t.join();
    auto disables = fake.Calls("EnableTraceEx2");
    ASSERT_EQ(disables.size(), 4u);
    EXPECT_EQ(disables[2].args, (std::vector<uint64_t>{100, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(disables[2].hadBlock);
    EXPECT_EQ(disables[3].guid, kOther);
    size_t stops = 0;
    for (const auto& call : fake.Calls("ControlTrace")) stops += call.args[1] == 1;
    EXPECT_EQ(stops, c.stops) << c.message;
  }
}

TEST(SessionTest, KillSessionStopsByName) {
  FakeEtw fake;
  fake.Script("ControlTrace", {234, 4201});
  EXPECT_TRUE(KillSession(fake, "Generic.User.Tracing.Session").Ok());
  auto c = fake.Calls("ControlTrace").at(0);
  EXPECT_EQ(c.args, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(c.text, u"Generic.User.Tracing.Session");
  ASSERT_EQ(c.block.size(), 2u * 29 + 1144);
  EXPECT_EQ(u32(c.block, 0), c.block.size());
  for (size_t i = 4; i < c.block.size(); ++i) ASSERT_EQ(c.block[i], 0) << i;

  core::Error err = KillSession(fake, "gone");
  EXPECT_EQ(err.Code(), 4201);
  EXPECT_EQ(err.Message(), "The instance name passed was not recognized as valid by a WMI data provider.");
  EXPECT_EQ(KillSession(fake, std::string("a\0", 2)).Message(),
            "failed to convert session name to utf16; invalid argument");
}

TEST(SessionTest, StatQueriesTheSession) {
  FakeEtw fake;
  fake.SetEventsLost(7);
  auto s = mustSession(fake, {WithName("u")});
  auto st = s->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->LostEvents, 7u);
  EXPECT_EQ(st->ProcessedEvents, 0u);
  auto q = fake.Calls("ControlTrace").at(0);
  EXPECT_EQ(q.args, (std::vector<uint64_t>{100, 0}));
  EXPECT_TRUE(q.text.empty());
  ASSERT_EQ(q.block.size(), 2168u);
  EXPECT_EQ(u32(q.block, 0), 2168u);
  EXPECT_EQ(u32(q.block, 112), 1144u);
  EXPECT_EQ(u32(q.block, 116), 120u);
  fake.Script("ControlTrace", {5});
  EXPECT_EQ(s->Stat().error().Message(), "could not query session details: Access is denied.");
}

TEST(SessionTest, UpdateReplacesOptionsOnlyOnSuccess) {
  FakeEtw fake;
  auto s = mustSession(fake, {WithName("u"), WithFlags({1})});
  fake.Script("ControlTrace", {5});
  EXPECT_EQ(s->Update({WithFlags({2})}).Message(), "ControlTraceW failed; Access is denied.");
  EXPECT_EQ(s->Config().Flags, std::vector<EnableFlag>{1});
  ASSERT_TRUE(s->Update({WithFlags({2, 0x80000040})}).Ok());
  auto c = fake.Calls("ControlTrace").back();
  EXPECT_EQ(c.args, (std::vector<uint64_t>{100, 2}));
  EXPECT_EQ(c.text, u"u");
  EXPECT_EQ(u32(c.block, 72), 2u);
  EXPECT_EQ(s->Config().Flags, (std::vector<EnableFlag>{2, 0x80000040}));
  fake.Script("TraceSetInformation", {5});
  EXPECT_EQ(s->Update({WithFlags({0x80000040})}).Message(),
            "failed to set flags; TraceSetInformation failed; Access is denied.");
}

TEST(SessionTest, ProcessEndStatuses) {
  struct Case {
    std::function<void(FakeEtw&)> setup;
    std::string message;
  } cases[] = {
      {[](FakeEtw& f) { f.SetProcessTraceEnd(0); }, ""},
      {[](FakeEtw& f) { f.SetProcessTraceEnd(1223); }, ""},
      {[](FakeEtw& f) { f.SetProcessTraceEnd(5); },
       "error processing events; ProcessTrace failed; Access is denied."},
      {[](FakeEtw& f) { f.Script("OpenTrace", {87}); },
       "error processing events; OpenTraceW failed; The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    FakeEtw fake;
    auto s = mustSession(fake, {WithName("u")});
    c.setup(fake);
    EXPECT_EQ(s->Process([](const Event&) {}).Message(), c.message);
  }
}

TEST(SessionTest, NoCreateSessionNeverStopsWhatItConsumed) {
  FakeEtw fake;
  auto s = NewSessionNoCreate(fake, {WithName("Eventlog-Security")});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(fake.Calls("StartTrace").empty());
  fake.SetProcessTraceEnd(0);
  EXPECT_TRUE((*s)->Process([](const Event&) {}).Ok());
  auto open = fake.Calls("OpenTrace").at(0);
  EXPECT_EQ(open.text, u"Eventlog-Security");
  EXPECT_EQ(open.args[0], 0x10000100u);
  EXPECT_TRUE((*s)->Close().Ok());
  EXPECT_TRUE(fake.Calls("ControlTrace").empty());
  EXPECT_TRUE(fake.Calls("EnableTraceEx2").empty());
}

// Delivery runs on the processing thread while the test thread closes the session.
TEST(SessionConcurrencyTest, CloseEndsABlockedProcessAndEventsReachTheCallback) {
  FakeEtw fake;
  auto s = mustSession(fake, {WithName("u")});
  ASSERT_TRUE(s->AddProvider(kProvider, {WithIgnoreMapInfo(true)}).Ok());
  std::vector<std::pair<uint16_t, bool>> seen;
  core::Error processErr = core::Error::New("not returned");
  std::thread t([&] {
    processErr = s->Process([&](const Event& e) { seen.emplace_back(e.Header.ID, e.IgnoreMapInfo()); });
  });
  fake.Deliver(RecordBuilder().Provider(kProvider).Id(1).Build());
  fake.Deliver(RecordBuilder().Provider(kOther).Id(2).Build());
  fake.WaitIdle();
  ASSERT_EQ(s->Stat()->ProcessedEvents, 2u);
  ASSERT_TRUE(s->Close().Ok());
  t.join();
  EXPECT_TRUE(processErr.Ok()) << processErr.Message();
  EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, bool>>{{1, true}, {2, false}}));
  // Each consumer handle is closed exactly once.
  EXPECT_EQ(fake.Calls("CloseTrace").size(), 1u);
  // A record whose context matches no running session is ignored.
  auto stray = RecordBuilder().Build();
  stray->SetContext(999999);
  handleEvent(stray->record.data());
}

}  // namespace
}  // namespace ostrel::etw

namespace ostrel::etw {
namespace {

TEST(SessionConcurrencyTest, ACallbackFailureEndsTheLoopAndIsRaisedByProcess) {
  platform::fake::FakeEtw fake;
  auto s = NewSession(fake, {WithName("u")});
  ASSERT_TRUE(s.ok());
  int calls = 0;
  fake.Deliver(platform::fake::RecordBuilder().Id(1).Build());
  fake.Deliver(platform::fake::RecordBuilder().Id(2).Build());
  EXPECT_THROW((void)(*s)->Process([&](const Event&) {
    ++calls;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fake.Calls("CloseTrace").size(), 1u);
}

}  // namespace
}  // namespace ostrel::etw
