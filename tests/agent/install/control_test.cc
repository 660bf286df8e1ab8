// `service <action>` against the scripted service manager.

#include "agent/install/control.h"

#include <gtest/gtest.h>

#include "agent/install/install_fixture.h"

namespace ostrel::agent::install::testing {
namespace {

using platform::ServiceState;

TEST_F(InstallFixture, ActionsThatAreAlreadyDoneAnswerWithSuccess) {
  ServiceHandle h = handle(AgentServiceConfig());
  ASSERT_FALSE(controlService("install", *h.service));
  EXPECT_FALSE(controlService("install", *h.service));
  EXPECT_TRUE(logs_->Has("Service is already install."));
  EXPECT_FALSE(controlService("stop", *h.service));
  EXPECT_TRUE(logs_->Has("Service is already stopped."));
  EXPECT_FALSE(controlService("restart", *h.service));
  EXPECT_TRUE(logs_->Has("Service is stopped; use 'start' to restart it."));
  ASSERT_FALSE(controlService("start", *h.service));
  EXPECT_EQ(manager_->Get(kAgentServiceName).state, ServiceState::kRunning);
  EXPECT_FALSE(controlService("start", *h.service));
  EXPECT_TRUE(logs_->Has("Service is already running."));
  EXPECT_FALSE(controlService("status", *h.service));
  EXPECT_TRUE(logs_->Has("Service is running."));
  EXPECT_FALSE(logs_->Has("Exiting with error"));
}

TEST_F(InstallFixture, OtherFailuresAreReported) {
  ServiceHandle h = handle(AgentServiceConfig());
  // Nothing installed: the status query fails too, so the action's own error is reported.
  core::Error err = controlService("start", *h.service);
  EXPECT_EQ(err.Message(), "Failed to start OSTREL Endpoint Agent: the service is not installed");
  EXPECT_TRUE(logs_->Has("Exiting with error"));
  EXPECT_TRUE(controlService("status", *h.service));

  ASSERT_FALSE(controlService("install", *h.service));
  manager_->SetState(kAgentServiceName, ServiceState::kRunning);
  manager_->FailNext("ControlStop", core::Error::New("access denied"));
  logs_->Clear();
  EXPECT_EQ(controlService("stop", *h.service).Message(),
            "Failed to stop OSTREL Endpoint Agent: access denied");
  EXPECT_TRUE(logs_->Has("Exiting with error"));

  // The table: only the listed pairs are successes.
  EXPECT_TRUE(generateUserErrorMessage("restart", service::Status::kRunning, core::Error::New("x")));
  EXPECT_TRUE(generateUserErrorMessage("uninstall", service::Status::kStopped, core::Error::New("x")));
  EXPECT_TRUE(generateUserErrorMessage("start", service::Status::kStopped, core::Error::New("x")));
  EXPECT_FALSE(generateUserErrorMessage("install", service::Status::kStopped, core::Error::New("x")));
}

}  // namespace
}  // namespace ostrel::agent::install::testing
