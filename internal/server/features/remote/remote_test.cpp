// Remote-inject settings over the real routes and the real host, against the
// fake cloud: the record's normalisation and storage in the settings
// document, the relay registration, the lookups, the list flag, turning
// every chat off, and the registrations of a stand-in agent's start and stop
// in a real terminal.
#include "internal/server/features/remote/remote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/core/services.h"
#include "internal/server/server.h"
#include "platform/platform.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using auth::fakecloud::control;
using auth::fakecloud::script;
using json = nlohmann::json;

constexpr const char* kReg = "/api/app/remote-relay/register";

template <class F>
bool choDen(F pred, std::chrono::milliseconds max = 10s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(RemoteQuoting, ArgumentsForEachShell) {
  struct Case {
    const char* in;
    const char* sh;
    const char* ps;
    const char* cmd;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\"", "\"plain\""},
      {"a\"b", "\"a\\\"b\"", "\"a`\"b\"", "\"a\\\"b\""},
      {"50%", "\"50%\"", "\"50%\"", "\"50%%\""},
      {"dir\\", "\"dir\\\\\"", "\"dir\\\"", "\"dir\\\\\""},
      {"$x `y`", "\"\\$x \\`y\\`\"", "\"`$x ``y``\"", "\"$x `y`\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\"", "\"a\\\\`\"b\"", "\"a\\\\\\\\\\\"b\""},
      {"l1\r\nl2", "\"l1\r\nl2\"", "\"l1`nl2\"", "\"l1\r\nl2\""},
      {"a\\b", "\"a\\\\b\"", "\"a\\b\"", "\"a\\b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remoteArgSh(c.in), c.sh) << c.in;
    EXPECT_EQ(remoteArgPS(c.in), c.ps) << c.in;
    EXPECT_EQ(remoteArgCmd(c.in), c.cmd) << c.in;
  }
}

std::vector<std::string> dongCua(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0;
  for (;;) {
    size_t b = s.find('\n', a);
    out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) return out;
    a = b + 1;
  }
}

TEST(RemoteSample, TenLinesWithPlaceholdersForBlanks) {
  auto l = dongCua(remoteInjectSampleTextRemoteSh(" ", "", "", "", "  "));
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[0], "Máy 「<tên-máy>」 đang chạy Agent làm việc 「cuộc chat」 (dự án 「dự án」).");
  const std::string tail =
      " <token> --title \"Giao việc\" \"Đang có việc này phát sinh cần xử lý ngay: << nội dung giao "
      "việc >>\"";
  EXPECT_EQ(l[3], "juv remote" + tail);
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(l[6], "• Linux: ~/.config/juv/bin/remote.sh" + tail);
  EXPECT_EQ(l[7], "• macOS: \"$HOME/Library/Application Support/juv/bin/remote.sh\"" + tail);
  EXPECT_EQ(l[8], "• Windows (PowerShell): & \"$env:LOCALAPPDATA\\Programs\\JUV\\juv.exe\" remote" + tail);
  EXPECT_EQ(l[9], "• Windows (cmd): \"%LOCALAPPDATA%\\Programs\\JUV\\juv.exe\" remote" + tail);
}

TEST(RemoteRecord, NormalisationAndCollaborators) {
  json stored{{"enabled", true}, {"poll_sec", 0}, {"nudge_after_min", -5}, {"max_wait_min", 500}};
  RemoteInjectConfig c = remoteInjectFromAny(stored);
  EXPECT_EQ(c.pollSec, 1);
  EXPECT_EQ(c.nudgeAfterMin, 1);
  EXPECT_EQ(c.maxWaitMin, 180);
  c = remoteInjectFromAny(json{{"poll_sec", 99}, {"nudge_after_min", 0}, {"max_wait_min", "x"}, {"enabled", "yes"}});
  EXPECT_EQ(c.pollSec, 60);
  EXPECT_EQ(c.nudgeAfterMin, 3);
  EXPECT_EQ(c.maxWaitMin, 30);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(normalizeCollab({" a ", "a", "", "b", " b", "  "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizeCollab({}).empty());
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    auth::CloudGate.XoaCanCapNhat();
    char tmpl[] = "/tmp/juv-remote-XXXXXX";
    root = mkdtemp(tmpl);
    oldHome = std::getenv("HOME");
    setenv("HOME", root.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    auto p = call("POST", "/api/projects", json{{"name", "Dự án A"}}.dump());
    ASSERT_EQ(p.code, 200) << p.body;
    projectID = p.body.value("id", int64_t{0});
    conv = newConv("Sửa web");
  }
  void TearDown() override {
    if (srv && srv->services().agentParts.spawn) srv->services().agentParts.spawn->StopAll();
    srv.reset();
    (void)auth::ClearToken("test");
    if (oldHome) setenv("HOME", oldHome, 1);
    fs::remove_all(root);
  }
  int64_t newConv(const std::string& title) {
    auto c = call("POST", "/api/conversations", json{{"project_id", projectID}, {"agent_id", "claude"}}.dump());
    EXPECT_EQ(c.code, 200) << c.body;
    const int64_t id = c.body.value("id", int64_t{0});
    EXPECT_EQ(call("PUT", "/api/conversations/" + std::to_string(id), json{{"title", title}}.dump()).code, 200);
    return id;
  }

  struct Reply {
    int code;
    json body;
  };
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::map<std::string, std::string>& headers = {{"X-JUV-Caller", "ui"}}) {
    httpd::Request r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:5000";
    r.host = "127.0.0.1:8765";
    for (const auto& [k, v] : headers) r.header.Set(k, v == "ui" ? srv->services().uiNonce : v);
    struct Body : httpd::BodySource {
      std::string data;
      size_t off = 0;
      Result<size_t> Read(std::string& out, size_t n) override {
        size_t k = std::min(n, data.size() - off);
        out.append(data, off, k);
        off += k;
        return k;
      }
    };
    auto b = std::make_shared<Body>();
    b->data = body;
    r.SetBody(b);
    httpd::Recorder w;
    srv->mux().Serve(w, r);
    return {w.code(), json::parse(w.body, nullptr, false)};
  }
  std::string path() const { return "/api/conversations/" + std::to_string(conv) + "/remote-inject"; }
  std::vector<json> registrations() {
    std::vector<json> out;
    for (const auto& e : auth::fakecloud::log())
      if (e["path"] == kReg && e["method"] == "POST") out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  size_t settingsWrites() {
    size_t n = 0;
    for (const auto& e : auth::fakecloud::log())
      if (e["path"] == "/api/app/settings" && e["method"] == "PUT") ++n;
    return n;
  }
  json storedRecords() {
    json st = json::parse(control("GET", "store").body);
    return st["settings"]["modules"]["agent-chat"]["conversations"];
  }
  void registerAnswers(const std::string& token, const json& collab) {
    script({{"method", "POST"}, {"path", kReg}, {"times", 1}, {"json", {{"token", token}, {"collab", collab}}}});
  }

  std::string root;
  const char* oldHome = nullptr;
  std::unique_ptr<Server> srv;
  int64_t projectID = 0;
  int64_t conv = 0;
};

TEST_F(RemoteTest, PutNormalisesRegistersStoresAndLaterChangesMerge) {
  registerAnswers("tok-13", json::array({"a"}));
  auto r = call("PUT", path(), R"({"enabled":true,"max_wait_min":500,"collab":[" a ","a",""]})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["enabled"], true);
  EXPECT_EQ(r.body["max_wait_min"], 180);
  EXPECT_EQ(r.body["max_wait_sec"], 10800);
  EXPECT_EQ(r.body["poll_sec"], 1);
  EXPECT_EQ(r.body["nudge_after_min"], 3);
  EXPECT_EQ(r.body["collab"], json::array({"a"}));
  EXPECT_EQ(r.body["relay_token"], "tok-13");
  EXPECT_EQ(r.body["token"], "tok-13");
  EXPECT_EQ(r.body["conversation_id"], std::to_string(conv));
  EXPECT_EQ(r.body["project_name"], "Dự án A");
  auto regs = registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0], (json{{"agent_label", "claude"},
                           {"collab", {"a"}},
                           {"conv_id", std::to_string(conv)},
                           {"conv_title", "Sửa web"},
                           {"device_name", serverHostName()},
                           {"enabled", true},
                           {"max_wait_sec", 10800},
                           {"project_name", "Dự án A"}}));
  EXPECT_EQ(serverHostName(), platform::Hostname().empty() ? "server" : serverHostName());
  json rec = storedRecords()[std::to_string(conv)];
  EXPECT_EQ(rec, (json{{"enabled", true},
                       {"collab", {"a"}},
                       {"poll_sec", 1},
                       {"nudge_after_min", 3},
                       {"max_wait_min", 180},
                       {"relay_token", "tok-13"}}));

  // The list marks the chat; the token finds it.
  auto list = call("GET", "/api/conversations?project=" + std::to_string(projectID));
  ASSERT_EQ(list.code, 200) << list.body;
  bool marked = false;
  for (const auto& c : list.body.is_array() ? list.body : list.body["conversations"])
    if (c.value("id", int64_t{0}) == conv) marked = c.value("remote_inject", false);
  EXPECT_TRUE(marked) << list.body;
  Remote& remote = srv->feature<Remote>();
  EXPECT_EQ(remote.findLocalConvByRelayToken(" tok-13 "), conv);
  EXPECT_EQ(remote.findLocalConvByRelayToken("tok-x"), 0);
  EXPECT_EQ(remote.findLocalConvByRelayToken("  "), 0);

  // {"enabled":true} alone keeps the collaborators and numbers; the cloud's
  // blank token leaves the stored one.
  registerAnswers("", json::array({"a"}));
  r = call("PUT", path(), R"({"enabled":true})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body["collab"], json::array({"a"}));
  EXPECT_EQ(r.body["max_wait_min"], 180);
  EXPECT_EQ(r.body["relay_token"], "tok-13");

  // {"collab":[]} turns the chat off and registers it so.
  registerAnswers("", json::array());
  r = call("PUT", path(), R"({"collab":[]})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body["enabled"], false);
  EXPECT_EQ(r.body["collab"], json::array());
  regs = registrations();
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[2]["collab"], json::array());
  EXPECT_EQ(regs[2]["enabled"], false);
  EXPECT_EQ(storedRecords()[std::to_string(conv)]["relay_token"], "tok-13");

  // A registration that fails does not stop the change.
  script({{"method", "POST"}, {"path", kReg}, {"status", 503}, {"times", 1}, {"json", {{"error", "x"}}}});
  r = call("PUT", path(), R"({"enabled":true,"poll_sec":7})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(storedRecords()[std::to_string(conv)]["poll_sec"], 7);
}

TEST_F(RemoteTest, GetWithoutRecordShowsDefaultsAndTheSampleCommands) {
  auto r = call("GET", path());
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body["enabled"], false);
  EXPECT_EQ(r.body["poll_sec"], 1);
  EXPECT_EQ(r.body["nudge_after_min"], 3);
  EXPECT_EQ(r.body["max_wait_min"], 30);
  EXPECT_EQ(r.body["max_wait_sec"], 1800);
  EXPECT_EQ(r.body["ghep_noi"], 0);
  EXPECT_EQ(r.body["ghep_het_han"], 0);
  EXPECT_EQ(r.body["collab"], json::array());
  EXPECT_EQ(r.body["agent_label"], "claude");
  EXPECT_EQ(r.body["conv_title"], "Sửa web");
  EXPECT_EQ(r.body["hostname"], serverHostName());
  EXPECT_EQ(r.body["remote_script"], root + "/.config/juv/bin/remote.sh");
  EXPECT_TRUE(registrations().empty());

  registerAnswers("tk9", json::array({"b"}));
  ASSERT_EQ(call("PUT", path(), R"({"enabled":true,"collab":["b"]})").code, 200);
  r = call("GET", path());
  ASSERT_EQ(r.code, 200) << r.body;
  auto l = dongCua(r.body["sample_text"].get<std::string>());
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[3],
            "juv remote tk9 --title \"Giao việc\" \"Đang có việc này phát sinh cần xử lý ngay: << nội dung giao việc "
            ">>\"");
  EXPECT_EQ(l[6].rfind("• Linux: ~/.config/juv/bin/remote.sh tk9", 0), 0u) << l[6];
  EXPECT_EQ(l[0], "Máy 「" + serverHostName() + "」 đang chạy claude làm việc 「Sửa web」 (dự án 「Dự án A」).");
}

TEST_F(RemoteTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string method, target, body;
    json scripted;
    int code;
    const char* error;
  } cases[] = {
      {"bad id", "GET", "/api/conversations/abc/remote-inject", "", nullptr, 400, "id không hợp lệ"},
      {"bad id put", "PUT", "/api/conversations/abc/remote-inject", "{}", nullptr, 400, "id không hợp lệ"},
      {"unknown chat", "GET", "/api/conversations/999999/remote-inject", "", nullptr, 404, "không tìm thấy"},
      {"unknown chat put", "PUT", "/api/conversations/999999/remote-inject", "{}", nullptr, 404, "không tìm thấy"},
      {"settings unreadable", "GET", path(), "",
       json{{"method", "GET"}, {"path", "/api/app/settings"}, {"status", 500}, {"times", 1}}, 502,
       "không đọc được cấu hình"},
      {"body no object", "PUT", path(), "[1]", nullptr, 400, "dữ liệu không hợp lệ"},
      {"body empty", "PUT", path(), "", nullptr, 400, "dữ liệu không hợp lệ"},
      {"member of wrong type", "PUT", path(), R"({"enabled":"yes"})", nullptr, 400, "dữ liệu không hợp lệ"},
      {"settings write fails", "PUT", path(), R"({"enabled":true})",
       json{{"method", "PUT"}, {"path", "/api/app/settings"}, {"status", 500}, {"json", {{"error", "hỏng"}}}}, 502,
       "không lưu được cấu hình"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "script");
    if (!c.scripted.is_null()) script(c.scripted);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    EXPECT_EQ(r.body.value("error", ""), c.error) << r.body;
  }
  control("DELETE", "script");
  control("DELETE", "log");
  // Without the UI's nonce or a chat's key: refused before anything is read.
  EXPECT_EQ(call("GET", path(), "", {}).code, 403);
  EXPECT_EQ(call("PUT", path(), R"({"enabled":true})", {}).code, 403);
  EXPECT_TRUE(registrations().empty());
}

TEST_F(RemoteTest, TurningEveryChatOffKeepsTokensAndTellsTheCloudOnce) {
  Remote& remote = srv->feature<Remote>();
  // Nothing enabled: no write, no call.
  control("DELETE", "log");
  remote.disableAllRemoteInject();
  EXPECT_EQ(settingsWrites(), 0u);
  EXPECT_TRUE(registrations().empty());

  const int64_t other = newConv("Khác");
  registerAnswers("tok-a", json::array({"x"}));
  ASSERT_EQ(call("PUT", path(), R"({"enabled":true,"collab":["x"],"max_wait_min":5})").code, 200);
  registerAnswers("tok-b", json::array());
  ASSERT_EQ(call("PUT", "/api/conversations/" + std::to_string(other) + "/remote-inject", R"({"enabled":true})").code,
            200);
  control("DELETE", "log");
  control("DELETE", "script");
  remote.disableAllRemoteInject();
  EXPECT_EQ(settingsWrites(), 1u);
  auto regs = registrations();
  ASSERT_EQ(regs.size(), 2u);
  for (const auto& g : regs) {
    EXPECT_EQ(g["enabled"], false);
    EXPECT_EQ(g["max_wait_sec"], 1800);
  }
  json recs = storedRecords();
  EXPECT_EQ(recs[std::to_string(conv)]["enabled"], false);
  EXPECT_EQ(recs[std::to_string(conv)]["relay_token"], "tok-a");
  EXPECT_EQ(recs[std::to_string(conv)]["collab"], json::array({"x"}));
  EXPECT_EQ(recs[std::to_string(other)]["relay_token"], "tok-b");
  // Once off, a second pass changes nothing.
  control("DELETE", "log");
  remote.disableAllRemoteInject();
  EXPECT_EQ(settingsWrites(), 0u);
  EXPECT_TRUE(registrations().empty());
}

// A stand-in agent that stays up until stopped.
const char* kClaude =
    "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 2.0.0; exit 0; fi\necho san sang\nexec sleep 60\n";

TEST_F(RemoteTest, AgentStartAndStopRegisterAnEnabledChatLiveAndNot) {
  ASSERT_TRUE(srv->services().agentParts.astore);
  const std::string prog = root + "/claude";
  std::ofstream(prog) << kClaude;
  fs::permissions(prog, fs::perms::owner_all);
  ASSERT_TRUE(srv->services().agentParts.astore->SetRegistered("claude", "claude", prog).ok());
  registerAnswers("tok-13", json::array());
  ASSERT_EQ(call("PUT", path(), R"({"enabled":true,"max_wait_min":2})").code, 200);
  const int64_t plain = newConv("Không mở");
  control("DELETE", "log");

  ASSERT_EQ(call("POST", "/api/conversations/" + std::to_string(conv) + "/start").code, 200);
  ASSERT_TRUE(choDen([&] { return registrations().size() >= 1; })) << "no registration at start";
  auto r = call("POST", "/api/conversations/" + std::to_string(conv) + "/stop");
  ASSERT_EQ(r.code, 200) << r.body;
  ASSERT_TRUE(choDen([&] { return registrations().size() >= 2; })) << "no registration at stop";
  // A chat without an enabled record: no call at all.
  ASSERT_EQ(call("POST", "/api/conversations/" + std::to_string(plain) + "/start").code, 200);
  ASSERT_EQ(call("POST", "/api/conversations/" + std::to_string(plain) + "/stop").code, 200);
  // The feature's tasks are joined when the host stops: every call has been made.
  srv.reset();
  auto regs = registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0]["enabled"], true);
  EXPECT_EQ(regs[0]["max_wait_sec"], 120);
  EXPECT_EQ(regs[1]["enabled"], false);
  for (const auto& g : regs) EXPECT_EQ(g["conv_id"], std::to_string(conv));
}

}  // namespace
}  // namespace juv::server
