// Prompt submission over the terminal socket, end to end below the socket:
// a real pseudo terminal runs a stand-in agent that logs every pasted text,
// the fake cloud keeps the history and the settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/agentspawn/command.h"
#include "internal/agentspawn/wsmessage.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/server/features/prompt/prompt.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using auth::fakecloud::control;
using auth::fakecloud::script;
using nlohmann::json;

// Reads its terminal raw and logs every submitted text (up to a carriage
// return, paste markers dropped) as one JSON line, then prints a new prompt.
const char* kStandIn = R"PY(
import json, os, sys, tty
log = sys.argv[1]
tty.setraw(0)
os.write(1, b"\x1b[?2004hSAN SANG\r\n> ")
buf = b""
while True:
    d = os.read(0, 65536)
    if not d:
        break
    buf += d
    while b"\r" in buf:
        line, buf = buf.split(b"\r", 1)
        line = line.replace(b"\x1b[200~", b"").replace(b"\x1b[201~", b"")
        if line:
            with open(log, "a") as f:
                f.write(json.dumps(line.decode("utf-8", "replace")) + "\n")
        os.write(1, b"\r\nNHAN\r\n> ")
)PY";

bool cho(const std::function<bool()>& f, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    fs::remove(*config::Dir() + "/affix-nhip.json");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", auth::User{"u", "n", "", {}, ""}}).ok());
    char t[] = "/tmp/juv-submit-XXXXXX";
    dir = mkdtemp(t);
    std::ofstream(dir + "/agent.py") << kStandIn;
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
    auto pj = srv->services().core->CreateProject("p", dir);
    ASSERT_TRUE(pj.ok());
    project = pj->ID;
    auto c = srv->services().core->CreateConversation(project, "grok", "t");
    ASSERT_TRUE(c.ok());
    conv = c->ID;
    ASSERT_TRUE(srv->services().core->SetSessionCwd(conv, dir).ok());
    sock.key = std::to_string(conv);
    sock.gui = [this](const std::string& m) {
      std::lock_guard<std::mutex> l(mu);
      sent.push_back(json::parse(m));
    };
  }
  void TearDown() override {
    if (srv) prompt().choGuiNenXong();
    if (srv && srv->services().agentParts.spawn) srv->services().agentParts.spawn->StopAll();
    srv.reset();
    fs::remove_all(dir);
  }
  void startAgent(const std::string& key) {
    agentspawn::Cmd cmd = agentspawn::BuildCmd("/usr/bin/python3", {dir + "/agent.py", dir + "/got.jsonl"}, dir);
    ASSERT_TRUE(srv->services().agentParts.spawn->StartCmd(key, "Thử", "grok", cmd).ok());
    ASSERT_TRUE(cho(
        [&] { return srv->services().agentParts.spawn->ScreenTail(key, 4096).find("SAN SANG") != std::string::npos; }));
  }
  std::vector<std::string> got() {
    std::vector<std::string> out;
    std::ifstream f(dir + "/got.jsonl");
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }
  void submit(const std::string& text, const std::string& source = "", const std::string& manHinh = "") {
    agentspawn::WSMessage m;
    m.Type = "prompt";
    m.Text = text;
    m.Source = source;
    m.ManHinh = manHinh;
    prompt().xuLyPromptWS(sock, m);
  }
  std::vector<json> sentOf(const std::string& type) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<json> out;
    for (const auto& j : sent)
      if (j["type"] == type) out.push_back(j);
    return out;
  }
  Prompt& prompt() { return srv->feature<Prompt>(); }
  json prompts() { return json::parse(control("GET", "store").body)["prompts"]; }
  void cloudSettings(const json& modules) {
    auth::CloudCore c;
    auto a = c.callRawBytes("PUT", "/api/app/settings", json{{"modules", modules}}.dump());
    ASSERT_EQ(a.status, 200);
  }

  std::string dir;
  std::unique_ptr<Server> srv;
  int64_t project = 0, conv = 0;
  PromptSocket sock;
  std::mutex mu;
  std::vector<json> sent;
};

TEST_F(Submit, APromptReachesTheAgentTaggedWithItsHistoryID) {
  startAgent(sock.key);
  script({{"method", "POST"}, {"path", "/api/app/prompts"}, {"times", 1}, {"json", {{"id", 255}}}});
  submit("xin chào", R"({"client":"juv-ios","device_id":" d1 ","device_model":"iPhone"})");
  ASSERT_TRUE(cho([&] { return !got().empty(); })) << srv->services().agentParts.spawn->ScreenTail(sock.key, 4096);
  EXPECT_EQ(got()[0], "[PromptID #ff] xin chào");
  auto log = auth::fakecloud::log();
  json rec;
  for (const auto& e : log)
    if (e["path"] == "/api/app/prompts" && e["method"] == "POST") rec = json::parse(e["body"].get<std::string>());
  EXPECT_EQ(rec["conversation_id"], conv);
  EXPECT_EQ(rec["project_id"], project);
  EXPECT_EQ(rec["agent_id"], "grok");
  EXPECT_EQ(rec["prompt"], "xin chào");
  EXPECT_EQ(rec["source"]["kenh"], "ios-app");
  EXPECT_EQ(rec["source"]["thiet_bi"], "d1");
  EXPECT_EQ(rec["source"]["tu_khai"], true);
  EXPECT_TRUE(sent.empty()) << "a plain prompt answers nothing on the socket";

  // The same history id again soon after is not delivered twice.
  auto first = prompt().tiemLanDauDo(conv, 255, std::chrono::steady_clock::now());
  EXPECT_FALSE(first.first);
  prompt().tiemQuen(conv, 255);
  EXPECT_TRUE(prompt().tiemLanDauDo(conv, 255, std::chrono::steady_clock::now()).first);
  EXPECT_TRUE(prompt().tiemLanDauDo(conv, 0, std::chrono::steady_clock::now()).first);
  EXPECT_TRUE(prompt().tiemLanDauDo(conv, 0, std::chrono::steady_clock::now()).first) << "id 0 is never recorded";
}

TEST_F(Submit, AffixesLongPromptsAndSlashCommandsShapeTheText) {
  startAgent(sock.key);
  cloudSettings({{"__affix",
                  {{"conv",
                    {{std::to_string(conv),
                      {{"prefix", "TRƯỚC"}, {"prefixOn", true}, {"suffix", "SAU"}, {"suffixOn", true}}}}}}}});
  submit("một");
  ASSERT_TRUE(cho([&] { return got().size() == 1; }));
  EXPECT_EQ(got()[0], "[PromptID #1] TRƯỚC\nmột\nSAU");

  std::string longText(301, 'x');
  submit(longText);
  ASSERT_TRUE(cho([&] { return got().size() == 2; }));
  std::string file = dir + "/.juv-prompts/2.md";
  EXPECT_EQ(got()[1], "[PromptID #2] TRƯỚC\n" + longText + "\n\n— Đọc prompt đầy đủ tại: " + file + "\nSAU");
  EXPECT_EQ(*fsx::DocFile(file), longText);
  EXPECT_EQ(prompts().size(), 2u) << "the long prompt is stored once";

  submit("  /review   mã này ");
  ASSERT_TRUE(cho([&] { return got().size() == 3; }));
  EXPECT_EQ(got()[2], "  /review   mã này ") << "a slash command gets no tag and no affixes";
  ASSERT_TRUE(cho([&] { return prompts().size() == 3; }));
  EXPECT_EQ(prompts()[2]["prompt"], "/review   mã này");
}

TEST_F(Submit, UIOnlyCommandsNeverReachTheAgent) {
  startAgent(sock.key);
  submit("/config LLM");
  submit("/juv-config");
  submit("/note");
  submit("ghi lại /NOTE việc này");
  submit("/config x");  // not a settings command: goes to the agent as a slash command
  ASSERT_TRUE(cho([&] { return got().size() == 1; }));
  EXPECT_EQ(got()[0], "/config x");

  auto tc = sentOf("tool-config");
  ASSERT_EQ(tc.size(), 1u);
  EXPECT_EQ(tc[0]["text"], "llm");
  std::vector<std::string> outputs;
  for (const auto& o : sentOf("output")) outputs.push_back(*agentspawn::Base64Decode(o["data"].get<std::string>()));
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], "\r\n/juv-config chỉ dùng được với Keppo ơi.\r\n");
  EXPECT_EQ(outputs[1], "\r\n⚠ Gõ /note kèm nội dung thì mới có gì để ghi.\r\n");
  EXPECT_EQ(outputs[2].rfind("\r\n⚠ Chưa ghi được ghi chú nhanh: ", 0), 0u) << "no note store in this build";
  auto banners = sentOf("banner");
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0]["text"], "⚠ Gõ /note kèm nội dung thì mới có gì để ghi.");
  // Every UI-only command is kept in the history without being sent.
  ASSERT_TRUE(cho([&] { return prompts().size() == 5; }));
}

TEST_F(Submit, AnAgentKeyedSocketHasNoHistoryOrTag) {
  sock.key = "grok";
  startAgent("grok");
  submit("chào agent");
  ASSERT_TRUE(cho([&] { return !got().empty(); }));
  EXPECT_EQ(got()[0], "chào agent");
  prompt().choGuiNenXong();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(prompts().empty());
}

// The sends of one session run one after another; once the feature stops
// a new send runs nowhere and nobody waits for it.
TEST(SendQueue, InOrderPerKeyAndNothingAfterStop) {
  auto srv = Server::New(
      nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
  NoConvPrompts convs;
  NoConvSessions sessions;
  Prompt p(srv->services(), convs, sessions);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> done;
  auto send = [&](const std::string& key, const std::string& text) {
    std::unique_lock<std::mutex> l(mu);
    if (text == "1") cv.wait(l, [&] { return open; });
    done.push_back(key + ":" + text);
  };
  p.guiPromptNen("a", "1", send);
  p.guiPromptNen("a", "2", send);
  p.guiPromptNen("b", "3", send);
  ASSERT_TRUE(cho([&] {
    std::lock_guard<std::mutex> l(mu);
    return done.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(done[0], "b:3") << "another session does not wait";
    open = true;
  }
  cv.notify_all();
  p.choGuiNenXong();
  EXPECT_EQ(done, (std::vector<std::string>{"b:3", "a:1", "a:2"}));

  p.stop();
  p.guiPromptNen("a", "4", send);
  p.choGuiNenXong();
  EXPECT_EQ(done.size(), 3u);
}

TEST(GopKhai, OnlyTheLocalPageTakesADeclaration) {
  auto local = PromptSocket::nguonWebTaiMay();
  auto a = gopKhai(R"({"client":"web-x","device_id":"1","device_model":"m"})", local);
  EXPECT_EQ(a["kenh"], "khac");
  EXPECT_EQ(a["client"], "web-x");
  EXPECT_EQ(a["ten"], "m");
  auto relay = local;
  relay["kenh"] = "ghep-noi";
  auto b = gopKhai(R"({"client":"juv-ios"})", relay);
  EXPECT_EQ(b["kenh"], "ghep-noi");
  EXPECT_EQ(b["tu_khai"], false);
  EXPECT_EQ(b["khai"]["client"], "juv-ios");
  EXPECT_EQ(gopKhai("[1]", local), local);
}

}  // namespace
}  // namespace juv::server
