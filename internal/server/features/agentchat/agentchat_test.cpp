// Target keys, snippets, the group records in the settings document and the
// cloud client, against the fake cloud of tests/fakes.
#include "internal/server/features/agentchat/agentchat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/server/core/services.h"

namespace juv::server {
namespace {

using auth::fakecloud::control;
using auth::fakecloud::log;
using auth::fakecloud::script;
using nlohmann::json;

TEST(TargetKeys, ParseTable) {
  struct Case {
    const char* key;
    bool ok;
    const char* device;
    int64_t conv;
  } cases[] = {
      {"dev-1:42", true, "dev-1", 42}, {"  dev-1 :42 ", true, "dev-1", 42},
      {"dev-1 : 42", false, "", 0},    {"dev-1:0", false, "", 0},
      {"dev-1:-3", false, "", 0},      {":42", false, "", 0},
      {"dev-1:42:7", false, "", 0},    {"42", false, "", 0},
      {"dev:", false, "", 0},          {"dev:12:3", false, "", 0},
      {"dev-1:+4", false, "", 0},      {"dev-1:99999999999999999999", false, "", 0},
  };
  for (const auto& c : cases) {
    auto k = parseAgentChatTargetKey(c.key);
    ASSERT_EQ(k.has_value(), c.ok) << "key '" << c.key << "'";
    if (!c.ok) continue;
    EXPECT_EQ(k->device, c.device) << c.key;
    EXPECT_EQ(k->conv, c.conv) << c.key;
  }
  EXPECT_EQ(agentChatTargetKey("  dev-1 ", 42), "dev-1:42");
}

TEST(TargetKeys, SpecialLocalAndRemote) {
  struct Case {
    const char* key;
    bool special, conv, local;
  } cases[] = {
      {"", true, false, false},          {"ADMIN", true, false, false},    {"  __user__  ", true, false, false},
      {"__Admin__", true, false, false}, {"dev-a:3", false, true, true},   {"DEV-A:3", false, true, false},
      {"dev-b:3", false, true, false},   {"dev-a:0", false, false, false}, {"admin:3", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAgentChatSpecialKey(c.key), c.special) << c.key;
    EXPECT_EQ(isAgentChatConvKey(c.key), c.conv) << c.key;
    EXPECT_EQ(isLocalTargetKey(c.key, "dev-a"), c.local) << c.key;
  }
}

TEST(TargetKeys, Snippet) {
  const std::string s81(81, 'a'), s90(90, 'b');
  const std::string viet = "Tiếng Việt có dấu";  // 17 code points, more bytes
  struct Case {
    std::string text;
    int max;
    std::string want;
  } cases[] = {
      {s81, 80, std::string(80, 'a') + "…"},
      {s90, 0, std::string(80, 'b') + "…"},
      {s90, -5, std::string(80, 'b') + "…"},
      {std::string(80, 'c'), 80, std::string(80, 'c')},
      {"  hai\ndòng \n", 80, "hai dòng"},
      {viet, 5, "Tiếng…"},
      {viet, 17, viet},
  };
  for (const auto& c : cases) EXPECT_EQ(agentChatTextSnippet(c.text, c.max), c.want) << c.text << " max " << c.max;
}

TEST(TargetKeys, UniqueKeysPutTheLeadFirst) {
  EXPECT_EQ(uniqueAgentChatKeys({" d:2 ", "", "d:1", "d:2", "D:2"}, " d:1 "),
            (std::vector<std::string>{"d:1", "d:2", "D:2"}));
  EXPECT_EQ(uniqueAgentChatKeys({"d:2"}, "  "), (std::vector<std::string>{"d:2"}));
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    auth::CloudGate.XoaCanCapNhat();
    auth::SetDeviceID("dev-a");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", {}}).ok());
  }
  void TearDown() override { (void)auth::ClearToken("test"); }
  void putDoc(const json& doc) {
    ASSERT_TRUE(s.suaSettingsRoot([&](json& d) {
                   d = doc;
                   return auth::OkTT();
                 }).ok());
  }
  json storedGroups() {
    return json::parse(control("GET", "store").body)["settings"]["modules"]["agent-chat"]["group_sessions"];
  }
  std::vector<json> calls(const std::string& path) {
    std::vector<json> out;
    for (const auto& e : log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }
  static json docOfCheck() {
    return json::parse(R"({"modules":{"agent-chat":{"group_sessions":{
      "12":{"group_id":"g1","lead_key":"dev-a:5","members":["dev-a:12"]},
      "0":{"group_id":"x"},"7":{"group_id":""},"abc":{"group_id":"y"},"9":{"group_id":3}}}}})");
  }
  Services s;
  AgentChat chat{s, "dev-a"};
};

TEST_F(GroupsTest, OnlyWellFormedRecordsAreSeen) {
  putDoc(docOfCheck());
  auto all = chat.loadGroupSessions();
  ASSERT_TRUE(all.ok()) << all.error().msg;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(12).groupID, "g1");
  EXPECT_FALSE(chat.groupSessionByGroupID("x"));
  EXPECT_FALSE(chat.groupSessionByGroupID(""));
  EXPECT_FALSE(chat.groupSessionByAnchorConvID(7));
  EXPECT_EQ(chat.leadConvIDByGroupID(" g1 "), 12);
  // The lead is found though it is missing from the members.
  auto byLead = chat.groupSessionByMemberKey(" dev-a:5 ");
  ASSERT_TRUE(byLead);
  EXPECT_EQ(byLead->groupID, "g1");
  EXPECT_FALSE(chat.groupSessionByMemberKey("dev-b:5"));
}

TEST_F(GroupsTest, ConversationOfAGroupComparesTheMachine) {
  json doc = docOfCheck();
  doc["modules"]["agent-chat"]["group_sessions"]["30"] = {
      {"group_id", "g2"}, {"lead_key", "dev-a:30"}, {"members", {"dev-a:30", "dev-b:40", "dev-a:41"}}};
  putDoc(doc);
  struct Case {
    int64_t conv;
    const char* want;
  } cases[] = {{12, "g1"}, {30, "g2"}, {41, "g2"}, {40, ""}, {5, ""}};
  for (const auto& c : cases) EXPECT_EQ(chat.groupIDForConvID(c.conv), c.want) << c.conv;
  (void)auth::ClearToken("test");
  EXPECT_EQ(chat.groupIDForConvID(12), "") << "logged out: no group";
  EXPECT_FALSE(chat.isGroupDone("g1"));
}

TEST_F(GroupsTest, DoneSwitch) {
  putDoc(docOfCheck());
  auto g = chat.groupSessionByAnchorConvID(12);
  ASSERT_TRUE(g);
  // Another writer changes the record after it was read: the switch keeps that.
  json doc = docOfCheck();
  doc["modules"]["agent-chat"]["group_sessions"]["12"]["lead_primer"] = "mới";
  putDoc(doc);

  control("DELETE", "log");
  ASSERT_TRUE(chat.setGroupDone(12, true, "  ", *g).ok());
  EXPECT_TRUE(calls("/api/app/agent-chat/group-done").empty()) << "a blank token makes no cloud call";
  EXPECT_EQ(storedGroups()["12"]["done"], true);
  EXPECT_EQ(storedGroups()["12"]["lead_primer"], "mới");
  EXPECT_TRUE(chat.isGroupDone("g1"));
  EXPECT_FALSE(storedGroups().contains("0") && storedGroups()["0"].contains("done"));

  script({{"method", "POST"}, {"path", "/api/app/agent-chat/group-done"}, {"status", 500}, {"body", ""}});
  Status st = chat.setGroupDone(12, false, "tok", *g);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "group-done HTTP 500");
  EXPECT_FALSE(storedGroups()["12"].contains("done")) << "the flag is saved before the call";
  auto sent = calls("/api/app/agent-chat/group-done");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), (json{{"group_id", "g1"}, {"done", false}}));
}

TEST_F(GroupsTest, SaveReplacesNonObjectsOnTheWay) {
  putDoc({{"modules", {{"agent-chat", "nope"}}}, {"other", 1}});
  GroupSession g;
  g.groupID = "g9";
  g.leadKey = "dev-a:9";
  g.members = {"dev-a:9"};
  g.password = "abc";
  ASSERT_TRUE(chat.saveGroupSession(9, g).ok());
  auto stored = storedGroups()["9"];
  EXPECT_EQ(stored, json::parse(R"({"group_id":"g9","lead_key":"dev-a:9","members":["dev-a:9"],
                                    "source_conversation_id":0,"password":"abc"})"));
  EXPECT_EQ(json::parse(control("GET", "store").body)["settings"]["other"], 1);
}

TEST_F(GroupsTest, ErrorTextsOfTheCloudCalls) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success
  } cases[] = {
      {200, "{}", ""},
      {204, "", ""},
      {400, R"({"error":"x"})", "x"},
      {500, "", "@ HTTP 500"},
      {502, R"({"error":"  "})", "@ HTTP 502"},
      {409, "không phải JSON", "@ HTTP 409"},
  };
  struct Call {
    const char* path;
    const char* what;
    std::function<Status()> run;
  } calls[] = {
      {"/api/app/agent-chat/group-register", "group-register",
       [] { return cloudRegisterGroup("tok", "g1", "dev-a:1", "pw", {"dev-a:1"}); }},
      {"/api/app/agent-chat/say", "say inject", [] { return cloudSayInject("tok", "g1", "a:1", "b:2", "t", "pw"); }},
      {"/api/app/agent-chat/group-done", "group-done", [] { return cloudSetGroupDone("tok", "g1", true); }},
      {"/api/app/share-chat/deliveries", "share-chat deliveries",
       [] { return shareChatCloudCreateDelivery("tok", "dev-b:3", "xin chào"); }},
  };
  for (const auto& call : calls) {
    for (const auto& c : cases) {
      control("DELETE", "script");
      script({{"method", "POST"}, {"path", call.path}, {"status", c.status}, {"body", c.body}});
      Status st = call.run();
      std::string want = c.want;
      if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, call.what);
      EXPECT_EQ(st.ok() ? "" : st.error().msg, want) << call.path << " " << c.status << " " << c.body;
    }
  }
}

TEST_F(GroupsTest, RequestBodies) {
  cloudAppendLogEx("tok", "g1", "__audit__", "dev-a:1", 0, "inject", "p", "", "inject", "  ");
  cloudAppendLogEx("tok", "g1", "a", "b", 2, "task", "p", "r", "s", " j7 ");
  std::string task(100, 't');
  (void)cloudSayInject("tok", "g1", "a:1", "b:2", task, "pw");
  std::vector<json> bodies;
  for (const auto& e : log()) {
    EXPECT_EQ(e["headers"]["authorization"], "Bearer tok");
    bodies.push_back(json::parse(e["body"].get<std::string>()));
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], (json{{"group_id", "g1"},
                             {"source_key", "__audit__"},
                             {"target_key", "dev-a:1"},
                             {"direction", "inject"},
                             {"prompt", "p"},
                             {"result", ""},
                             {"status", "inject"}}));
  EXPECT_EQ(bodies[1]["job_id"], "j7");
  EXPECT_EQ(bodies[1]["require_lead_answer"], 2);
  EXPECT_EQ(bodies[2]["short_report"], std::string(80, 't') + "…");
  EXPECT_EQ(bodies[2]["full_report"], task);
  EXPECT_EQ(bodies[2]["type"], "task");
}

TEST_F(GroupsTest, ListLog) {
  script({{"method", "GET"},
          {"path", "/api/app/agent-chat/log"},
          {"times", 1},
          {"json", {{"entries", {{{"id", 4}, {"group_id", "g 1"}, {"prompt", "p"}, {"created_at", 1700000000}}}}}}});
  auto l = cloudListLog("tok", "g 1&x", 20);
  ASSERT_TRUE(l.ok()) << l.error().msg;
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].id, 4);
  EXPECT_EQ((*l)[0].createdAt, 1700000000);
  EXPECT_EQ(log().back()["query"], "limit=20&group_id=g+1%26x");
  script({{"method", "GET"}, {"path", "/api/app/agent-chat/log"}, {"times", 1}, {"status", 503}});
  auto bad = cloudListLog("tok", "", 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "log HTTP 503");
  EXPECT_EQ(log().back()["query"], "limit=5");
}

TEST_F(GroupsTest, DeliveryNeedsALogin) {
  (void)auth::ClearToken("test");
  Status st = chat.deliverRemoteTargetKeyPrompt("dev-b:3", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "cần đăng nhập để giao tiếp máy khác");
  EXPECT_TRUE(log().empty());
  ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", {}}).ok());
  script({{"method", "POST"}, {"path", "/api/app/share-chat/deliveries"}, {"status", 400}, {"json", {{"error", "x"}}}});
  st = chat.deliverRemoteTargetKeyPrompt("dev-b:3", "xin chào");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "x");
  EXPECT_EQ(json::parse(log().back()["body"].get<std::string>()),
            (json{{"target_key", "dev-b:3"}, {"prompt", "xin chào"}}));
  EXPECT_EQ(log().back()["headers"]["x-device-id"], "dev-a");
}

TEST_F(GroupsTest, AuditHidesThePassword) {
  json doc = docOfCheck();
  doc["modules"]["agent-chat"]["group_sessions"]["12"]["password"] = "0123456789abcdef0123456789abcdef";
  putDoc(doc);
  control("DELETE", "log");
  chat.logAudit(12, "mật khẩu 0123456789abcdef0123456789abcdef " + std::string(300, 'z'), "", "inject", "inject");
  chat.logAudit(99, "không thuộc nhóm nào", "", "inject", "inject");
  auto sent = calls("/api/app/agent-chat/log");
  ASSERT_EQ(sent.size(), 1u) << "a conversation in no group gets no entry";
  json b = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(b["target_key"], "dev-a:12");
  EXPECT_EQ(b["source_key"], "__audit__");
  EXPECT_EQ(b["prompt"].get<std::string>().find("0123456789abcdef"), std::string::npos) << b["prompt"];
  EXPECT_EQ(b["prompt"].get<std::string>().rfind("mật khẩu ***", 0), 0u) << b["prompt"];
}

}  // namespace
}  // namespace juv::server
