// The playbook runner end to end with the real executables: ostrel-devserver's management side
// queues a query, ostrel-agent (playbook-runner role) enrols, polls, runs it with the `exec` plugin
// and sends the rows back sealed; the server prints them decrypted.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cmd/child_process.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

class AgentQueryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-query-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    server_ = std::make_unique<Child>(
        Binary("ostrel-devserver"),
        std::vector<std::string>{"--state-dir", (root_ / "devserver").string(), "--results", ResultsFile().string(),
                                 "--output", (root_ / "events.jsonl").string(), "--intake-key", "e2e-key"},
        std::vector<std::string>{});
    // The start-up lines name the listeners; the control one comes last.
    const std::regex https(R"(management listening on (https://127\.0\.0\.1:\d+))");
    const std::regex ca(R"(development CA at (.+)$)");
    const std::regex control(R"(control listening on (http://127\.0\.0\.1:\d+))");
    for (std::string line; control_.empty() && server_->ReadErr(line);) {
      std::smatch m;
      if (std::regex_search(line, m, https)) serverURL_ = m[1];
      if (std::regex_search(line, m, ca)) caPath_ = m[1];
      if (std::regex_search(line, m, control)) control_ = m[1];
    }
    ASSERT_FALSE(serverURL_.empty());
    ASSERT_FALSE(caPath_.empty());
    ASSERT_FALSE(control_.empty());

    const fs::path configDir = root_ / "etc/ostrel/endpoint-agent";
    fs::create_directories(configDir);
    std::ofstream(configDir / "config.yaml") << "intakekey: e2e-key\n"
                                             << "roles: [playbook-runner]\n"
                                             << "serverurl: " << serverURL_ << "\n"
                                             << "cabundlepath: " << caPath_ << "\n";
    agent_ = std::make_unique<Child>(Binary("ostrel-agent"), std::vector<std::string>{},
                                     std::vector<std::string>{"OSTREL_ROOT=" + root_.string()},
                                     Child::Output{(root_ / "agent.out").string(), (root_ / "agent.err").string()});
  }
  void TearDown() override {
    if (agent_) {
      agent_->Interrupt();
      EXPECT_EQ(agent_->Wait(), 0) << "the agent stops cleanly on SIGINT";
    }
    if (server_) {
      server_->Interrupt();
      server_->Wait();
    }
    if (!HasFailure()) fs::remove_all(root_);
  }

  fs::path ResultsFile() const { return root_ / "results.jsonl"; }

  std::string QueueQuery(const std::string& query) {
    httplib::Client client(control_);
    std::string json = R"({"query":)";
    json += '"';
    for (char c : query) {
      if (c == '"' || c == '\\') json += '\\';
      json += c;
    }
    json += "\"}";
    auto res = client.Post("/control/queries", json, "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    core::Value answer;
    if (!res || json::Decode(res->body, answer) || !answer.Find("message_id")) return "";
    return answer.Find("message_id")->AsString();
  }

  // The result lines the server printed for one message, decoded.
  std::vector<core::Value> Results(const std::string& messageId) const {
    std::vector<core::Value> out;
    std::ifstream in(ResultsFile());
    for (std::string line; std::getline(in, line);) {
      core::Value v;
      if (json::Decode(line, v) || !v.IsMap()) continue;
      const core::Value* id = v.Find("message_id");
      if (id && id->IsString() && id->AsString() == messageId) out.push_back(std::move(v));
    }
    return out;
  }

  fs::path root_;
  std::string serverURL_, caPath_, control_;
  std::unique_ptr<Child> server_, agent_;
};

TEST_F(AgentQueryEndToEnd, ExecQueryRowsArriveDecryptedAtTheServer) {
  const std::string id =
      QueueQuery(R"(SELECT Stdout, ReturnCode FROM exec(arguments=["sh", "-c", "echo hello from exec; exit 3"]))");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor([&] {
    auto lines = Results(id);
    return !lines.empty() && lines.back().Find("status")->AsString() != "QUERY_STATUS_RUNNING";
  })) << "no final result; agent log:\n"
      << std::ifstream(root_ / "agent.out").rdbuf();

  auto lines = Results(id);
  EXPECT_EQ(lines.front().Find("status")->AsString(), "QUERY_STATUS_RUNNING");
  const core::Value& last = lines.back();
  EXPECT_EQ(last.Find("status")->AsString(), "QUERY_STATUS_FINISHED");
  EXPECT_TRUE(last.Find("encrypted")->AsBool()) << "results travel encrypted under the query's transaction";
  std::vector<const core::Value*> rows;
  for (const core::Value& line : lines) {
    for (const core::Value& row : line.Find("rows")->AsList()) rows.push_back(&row);
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Find("Stdout")->AsString(), "hello from exec\n");
  const core::Value* rc = rows[0]->Find("ReturnCode");
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->IsInt() ? rc->AsInt() : static_cast<int64_t>(rc->AsUint()), 3);
}

TEST_F(AgentQueryEndToEnd, AParseErrorComesBackAsAnErrorResult) {
  const std::string id = QueueQuery("SELECT FROM WHERE");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor([&] { return !Results(id).empty(); }));
  const auto results = Results(id);
  const core::Value& only = results.back();
  EXPECT_EQ(only.Find("status")->AsString(), "QUERY_STATUS_ERROR");
  EXPECT_FALSE(only.Find("error")->AsString().empty());
}

}  // namespace
}  // namespace ostrel::testing
