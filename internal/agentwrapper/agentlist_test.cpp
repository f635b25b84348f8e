#include <nlohmann/json.hpp>

#include "internal/agentwrapper/testenv.h"

namespace juv::agentwrapper {
namespace {

using testing::ConfigDirTest;
using testing::FakePlugins;

agentscan::Result res(std::string id, bool installed) {
  agentscan::Result r;
  r.ID = id;
  r.Name = "N-" + id;
  r.Installed = installed;
  r.Path = installed ? "/bin/" + id : "";
  r.Login = "unknown";
  return r;
}

InvokeReply statusReply(nlohmann::json st) { return InvokeReply{true, std::move(st), "", ""}; }

class AgentList : public ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    auto s = agentstore::Store::OpenFile(root + "/agents.db");
    ASSERT_TRUE(s.ok());
    store = std::move(s.value());
  }
  void TearDown() override {
    store.reset();
    ConfigDirTest::TearDown();
  }
  std::vector<std::string> ids(const std::vector<AgentView>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
  std::unique_ptr<agentstore::Store> store;
};

TEST_F(AgentList, StoreRowsWithPersonaRows) {
  ASSERT_TRUE(store->SaveScan({res("codex", true), res("keppo-mini", true), res("claude", false)}).ok());
  ASSERT_TRUE(store->SetStatus("codex", "ok").ok());
  Wrapper w(nullptr, nullptr, store.get());
  bool ready = false;
  Links l;
  l.proxyReady = [&] { return ready; };
  w.SetLinks(l);

  auto rows = w.ListAgents();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"claude", "codex", "keppo-medium"}));
  auto json = (*rows)[2].ToJSON();
  EXPECT_EQ(json.dump(),
            "{\"id\":\"keppo-medium\",\"name\":\"Keppo ơi\",\"installed\":false,\"checked\":false,\"login\":\"\","
            "\"icon\":\"\U0001F331\",\"avatar_url\":\"/api/agents/keppo-medium/avatar\",\"plugin_id\":\"agent-keppo-"
            "medium\"}");
  auto codex = (*rows)[1].ToJSON();
  EXPECT_EQ(codex["status"], "ok");
  EXPECT_EQ(codex["checked"], true);
  EXPECT_EQ(codex["path"], "/bin/codex");
  EXPECT_EQ(codex["icon"], "\U0001F9E0");
  EXPECT_EQ(codex["plugin_id"], "agent-codex");
  EXPECT_FALSE((*rows)[0].ToJSON().contains("path"));

  ready = true;
  rows = w.ListAgents();
  EXPECT_TRUE((*rows)[2].Installed);
  EXPECT_EQ((*rows)[2].Status, "ok");

  // A stored medium row is corrected in place, not doubled.
  ASSERT_TRUE(store->SaveScan({res("keppo-medium", false)}).ok());
  ready = false;
  ASSERT_TRUE(store->SetStatus("keppo-medium", "ok").ok());
  rows = w.ListAgents();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].Name, "N-keppo-medium");
  EXPECT_FALSE((*rows)[2].Installed);
  EXPECT_FALSE((*rows)[2].ToJSON().contains("status"));
}

TEST_F(AgentList, LiveListFromPluginsWithoutStore) {
  FakePlugins plugins;
  plugins.list = {{"agent-zed", "zed", true},
                  {"agent-broken", "broken", true},
                  {"agent-off", "off", false},
                  {"tools", "", true},
                  {"agent-alpha", "alpha", true}};
  plugins.replies.emplace("agent-zed", statusReply({{"id", "zed"},
                                                    {"name", "Zed"},
                                                    {"installed", true},
                                                    {"login", "logged_in"},
                                                    {"sessions", {{{"id", "s1"}, {"title", "T"}}}},
                                                    {"install", {{"available", true}, {"hint", "h"}}}}));
  plugins.replies.emplace("agent-alpha", statusReply({{"id", "alpha"}, {"name", "Alpha"}}));
  plugins.replies.emplace("agent-off", statusReply({{"id", "off"}}));
  Wrapper w(&plugins, nullptr, nullptr);
  auto rows = w.ListAgents();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"alpha", "keppo-medium", "zed"}));
  auto zed = (*rows)[2].ToJSON();
  EXPECT_EQ(zed["plugin_id"], "agent-zed");
  EXPECT_EQ(zed["sessions"].dump(), "[{\"id\":\"s1\",\"title\":\"T\"}]");
  EXPECT_EQ(zed["install"].dump(), "{\"available\":true,\"hint\":\"h\"}");
  EXPECT_EQ(zed["checked"], false);
  EXPECT_FALSE(zed.contains("status"));
  EXPECT_FALSE(w.StoreEmpty());
}

TEST_F(AgentList, RefreshEnabledSavesWhatPluginsReport) {
  FakePlugins plugins;
  plugins.list = {{"agent-a", "a", true}, {"agent-b", "b", true}, {"agent-c", "c", true}, {"agent-d", "d", false}};
  plugins.replies.emplace("agent-a", statusReply({{"id", "a"}, {"name", "A"}, {"installed", true}, {"path", "/a"}}));
  plugins.replies.emplace("agent-b", InvokeReply{false, nlohmann::json(), "hỏng", ""});
  plugins.replies.emplace("agent-c", statusReply({{"id", "c"}, {"installed", "yes"}}));  // wrong kind
  Wrapper w(&plugins, nullptr, store.get());
  EXPECT_TRUE(w.StoreEmpty());
  ASSERT_TRUE(w.RefreshEnabled().ok());
  auto all = store->List();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, "a");
  EXPECT_EQ((*all)[0].Path, "/a");
  EXPECT_FALSE(w.StoreEmpty());
  EXPECT_EQ(plugins.calls.size(), 3u);

  // No enabled add-on agents: an empty scan that only moves the stamp.
  FakePlugins none;
  Wrapper w2(&none, nullptr, store.get());
  auto before = *store->LastScanAt();
  ASSERT_TRUE(w2.RefreshEnabled().ok());
  EXPECT_GE(*store->LastScanAt(), before);
  EXPECT_EQ(store->List()->size(), 1u);
}

TEST_F(AgentList, StoreEmptyNeedsAStore) {
  Wrapper w(nullptr, nullptr, nullptr);
  EXPECT_FALSE(w.StoreEmpty());
  EXPECT_TRUE(w.RefreshEnabled().ok());
}

TEST(ParseStatus, KeepsWhatDecodedAndReportsWrongKinds) {
  auto ok = parseStatus(nlohmann::json{{"id", "x"}, {"name", "X"}, {"path", "/p"}, {"extra", 1}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Path, "/p");
  EXPECT_FALSE(parseStatus(nlohmann::json{{"id", 3}}).ok());
  EXPECT_FALSE(parseStatus(nlohmann::json("text")).ok());
}

}  // namespace
}  // namespace juv::agentwrapper
