#include "app/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/cli_client.h"
#include "app/cli_help.h"
#include "app/cli_names.h"

namespace juv::app {
namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A private HOME with its ~/.config/juv, and no variables of a real session.
class CLIEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("cli-test-" + std::to_string(::getpid()));
    fs::create_directories(home_ / ".config" / "juv");
    env_.Set("HOME", home_.string());
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    for (const char* v : {"JUV_PORT", "JUV_HOST_URL", "JUV_CONV_KEY", "JUV_CONV_ID", "JUV_JOB_ID"}) {
      env_.Set(v, std::nullopt);
    }
  }
  void TearDown() override { fs::remove_all(home_); }
  void write(const std::string& name, const std::string& data,
             fs::perms p = fs::perms::owner_read | fs::perms::owner_write) {
    fs::path f = home_ / ".config" / "juv" / name;
    std::ofstream(f, std::ios::trunc) << data;
    fs::permissions(f, p);
  }
  static std::string header(const httpclient::Request& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "<none>";
  }

  fs::path home_;
  EnvGuard env_;
};

httpclient::Request reqTo(const std::string& url) {
  httpclient::Request r;
  r.url = url;
  return r;
}

std::string unbase64(const std::string& in) {
  static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(tbl.find(c));
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

TEST(Dispatcher, BuiltInNamesAreExactlyThe67) {
  const std::vector<std::string> names = {"cr",
                                          "qa",
                                          "mem",
                                          "pkg",
                                          "stt",
                                          "job",
                                          "llm",
                                          "dev",
                                          "hua",
                                          "qox",
                                          "api",
                                          "view",
                                          "rozu",
                                          "task",
                                          "tool",
                                          "link",
                                          "note",
                                          "jobs",
                                          "keys",
                                          "blog",
                                          "code",
                                          "canh",
                                          "chat",
                                          "help",
                                          "idea",
                                          "form",
                                          "free",
                                          "timer",
                                          "tools",
                                          "video",
                                          "skill",
                                          "slide",
                                          "study",
                                          "keppooi",
                                          "peers",
                                          "queue",
                                          "addon",
                                          "admin",
                                          "remote",
                                          "screen",
                                          "update",
                                          "plugin",
                                          "prompt",
                                          "python",
                                          "addons",
                                          "baitap",
                                          "baoloi",
                                          "ghichu",
                                          "online",
                                          "nhiemvu",
                                          "package",
                                          "sidebar",
                                          "ghi-chu",
                                          "harness",
                                          "cheploi",
                                          "confirm",
                                          "vuqet",
                                          "app-ota",
                                          "booking",
                                          "chep-loi",
                                          "feedback",
                                          "quicknote",
                                          "view-link",
                                          "transcribe",
                                          "voice-chat",
                                          "keppo-agent",
                                          "commitment-radar"};
  ASSERT_EQ(names.size(), 67u);
  for (const auto& n : names) EXPECT_TRUE(isAgentCmd(n)) << n;
  for (const char* n : {"Chat", "version", "vavo", "xvideo", "a3", "timeline", "opencode", "--help", "", "chat "}) {
    EXPECT_FALSE(isAgentCmd(n)) << n;
  }
}

TEST(Dispatcher, HelpWords) {
  for (const char* w : {"-h", "--h", "help", "-help", "--help", "HELP", "-H", "--Help"}) EXPECT_TRUE(laTuHelp(w)) << w;
  for (const char* w : {"h", "---help", "helps", "-hh", ""}) EXPECT_FALSE(laTuHelp(w)) << w;
}

TEST(Dispatcher, EveryHelpKeyHasABuiltInText) {
  for (const char* k : {"code_task", "addon", "admin_may", "baoloi", "hua", "harness", "python", "timer", "job", "rozu",
                        "idea", "free", "commandcode", "opencode", "skill", "form_css", "form", "view-link"}) {
    EXPECT_FALSE(helpCoSan(k).empty()) << k;
  }
  EXPECT_EQ(helpCoSan("hua"),
            "juv hua — không tải được hướng dẫn từ máy chủ (mất mạng?). Dùng ngay: juv hua liet ke 7 ngay");
  EXPECT_TRUE(helpCoSan("chat").empty());
}

TEST(UsageName, FromArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--help"}, "help"},
      {{"-h", "chat"}, "help"},
      {{"help"}, "help"},
      {{"version"}, "version"},
      {{"--version"}, "khac"},
      {{"-v"}, "khac"},
      {{"ghichu", "tim"}, "note tim"},
      {{"chat", "12", "xin chào"}, "chat"},
      {{"chat", "where"}, "chat where"},
      {{"jobs", "add"}, "job add"},
      {{"mem", "812"}, "mem"},
      {{"mem", "cuoi-phien"}, "mem cuoi-phien"},
      {{"Chat"}, "khac"},
      {{"addons", "thu-nhat-ky"}, "addon thu-nhat-ky"},
      {{"addon", "LIST"}, "addon"},
      {{"xvideo", "list"}, "rozu"},
      {{"hua", "x"}, "khac"},
      {{"opencode", "free"}, "khac"},
      {{"view", "link"}, "view link"},
      {{"tool", "cai", "media"}, "tools cai"},
      {{"keppooi", "set"}, "keppooi set"},
      {{"a3"}, "a3"},
  };
  for (const auto& c : cases) EXPECT_EQ(tenGA(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(UsageName, HelpOnlyAndRemoteTables) {
  EXPECT_EQ(helpOnlyKey("timeline").value_or(""), "juv_timeline_skill");
  EXPECT_EQ(helpOnlyKey("slide").value_or(""), "juv_studio_slide");
  EXPECT_FALSE(helpOnlyKey("chat").has_value());
  EXPECT_TRUE(laVavoXaLenh("xa-xem"));
  EXPECT_FALSE(laVavoXaLenh("hop-thu-x"));
}

TEST(HostClient, CommandLineHeaderCutsAndDrops) {
  auto decode = [](const std::string& v) { return nlohmann::json::parse(unbase64(v)); };
  EXPECT_EQ(decode(giaTriLenh({"chat", "7", "xin chào"})), nlohmann::json({"chat", "7", "xin chào"}));

  std::string a300(300, 'a'), a301(301, 'a');
  EXPECT_EQ(decode(giaTriLenh({a300}))[0], a300);
  EXPECT_EQ(decode(giaTriLenh({a301}))[0], a300 + "…");

  // 299 ASCII bytes then a 3-byte character: the cut half disappears.
  std::string split = std::string(299, 'b') + "ệ" + "tail";
  EXPECT_EQ(decode(giaTriLenh({split}))[0], std::string(299, 'b') + "…");

  // Each cut argument costs ~400 base64 characters: only the first few fit.
  std::vector<std::string> many(10, std::string(400, 'c'));
  std::string v = giaTriLenh(many);
  ASSERT_FALSE(v.empty());
  EXPECT_LE(v.size(), 2048u);
  auto kept = decode(v);
  EXPECT_LT(kept.size(), 10u);
  EXPECT_GE(kept.size(), 4u);
  // One more argument would not have fitted: the same cut happens again.
  EXPECT_EQ(decode(giaTriLenh(std::vector<std::string>(kept.size() + 1, std::string(400, 'c')))).size(), kept.size());

  // Characters that JSON escapes grow the value: a first argument that alone
  // is too long leaves no header at all.
  EXPECT_EQ(giaTriLenh({std::string(300, '\x01')}), "");
  EXPECT_EQ(giaTriLenh({}), "");
  // Bytes that are not UTF-8 in a short argument still give valid JSON.
  EXPECT_FALSE(giaTriLenh({"\xff\xfe"}).empty());
}

TEST_F(CLIEnv, PortChoice) {
  EXPECT_EQ(agentCLIPort(), "8765");
  write("cong", "  9123\n");
  EXPECT_EQ(agentCLIPort(), "9123");
  for (const char* bad : {"0", "70000", "abc", "", "12 34"}) {
    write("cong", bad);
    EXPECT_EQ(agentCLIPort(), "8765") << bad;
  }
  write("cong", "+0042");
  EXPECT_EQ(agentCLIPort(), "42");

  env_.Set("JUV_HOST_URL", "http://127.0.0.1");  // no port: falls through to the file
  EXPECT_EQ(agentCLIPort(), "42");
  env_.Set("JUV_HOST_URL", " http://[::1]:7001/x ");
  EXPECT_EQ(agentCLIPort(), "7001");
  env_.Set("JUV_HOST_URL", "http://u:p@10.0.0.1:7002");
  EXPECT_EQ(agentCLIPort(), "7002");
  env_.Set("JUV_PORT", " abc ");
  EXPECT_EQ(agentCLIPort(), "abc");  // unchanged; calls refuse it
  EXPECT_FALSE(congHopLe("abc"));
  EXPECT_FALSE(congHopLe("8765@evil.example"));
  EXPECT_FALSE(congHopLe("0"));
  EXPECT_FALSE(congHopLe("65536"));
  EXPECT_TRUE(congHopLe("65535"));
  EXPECT_TRUE(congHopLe("1"));
}

TEST_F(CLIEnv, BadPortNeverReachesTheNetwork) {
  env_.Set("JUV_PORT", "80@127.0.0.2");
  auto r = agentCLIDo("GET", "/api/ping");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg.rfind("không gọi được http://127.0.0.1:80@127.0.0.2/api/ping (app chưa chạy?): ", 0), 0u)
      << r.error().msg;
}

TEST_F(CLIEnv, IdentityHeadersOnlyForTheLocalHost) {
  env_.Set("JUV_PORT", "8800");
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  write("ui_nonce", nonce + "\n");
  datLenhTienTrinh({"api", "get", "x"});

  httpclient::Request local = reqTo("http://127.0.0.1:8800/api/x");
  ganGiayHost(local);
  EXPECT_EQ(header(local, "X-Juv-Caller"), nonce);  // outside a chat: the owner's nonce
  EXPECT_EQ(header(local, "X-Juv-Conv-Key"), "<none>");

  env_.Set("JUV_CONV_KEY", " k-123 ");
  httpclient::Request chat = reqTo("http://127.0.0.1:8800/api/x?y=1");
  ganGiayHost(chat);
  EXPECT_EQ(header(chat, "X-Juv-Conv-Key"), "k-123");
  EXPECT_EQ(header(chat, "X-Juv-Caller"), "<none>");
  EXPECT_EQ(unbase64(header(chat, "X-Juv-Lenh")), R"(["api","get","x"])");

  for (const char* elsewhere : {"http://127.0.0.1:8801/api/x", "http://localhost:8800/api/x",
                                "http://127.0.0.1:8800@evil.example/api/x", "http://evil.example/127.0.0.1:8800"}) {
    httpclient::Request r = reqTo(elsewhere);
    ganGiayHost(r);
    jobGanDau(r);
    EXPECT_TRUE(r.headers.empty()) << elsewhere;
  }
  // A nonce file that is not a plain 32-hex file is never sent.
  env_.Set("JUV_CONV_KEY", std::nullopt);
  for (const char* bad : {"short", "0123456789abcdef0123456789abcdeg"}) {
    write("ui_nonce", bad);
    httpclient::Request r = reqTo("http://127.0.0.1:8800/api/x");
    ganGiayHost(r);
    EXPECT_EQ(header(r, "X-Juv-Caller"), "<none>") << bad;
  }
  fs::remove(home_ / ".config" / "juv" / "ui_nonce");
  fs::create_symlink(home_ / "elsewhere", home_ / ".config" / "juv" / "ui_nonce");
  std::ofstream(home_ / "elsewhere") << nonce;
  httpclient::Request link = reqTo("http://127.0.0.1:8800/api/x");
  ganGiayHost(link);
  EXPECT_EQ(header(link, "X-Juv-Caller"), "<none>");
}

TEST_F(CLIEnv, JobHeadersFollowThePathRule) {
  env_.Set("JUV_PORT", "8800");
  env_.Set("JUV_JOB_ID", "42");
  const std::string secret(64, 'e');
  write("job_secret", secret + "\n");
  struct Case {
    const char* path;
    bool job;
  } cases[] = {
      {"/api/job", true},     {"/api/job/ls", true},      {"/api/job/7/huy", true},
      {"/api/job?x=1", true}, {"/api/job/status", false}, {"/api/job/status?queue=", false},
      {"/api/jobs", false},   {"/api/jobx/ls", false},    {"/api/ping", false},
  };
  for (const auto& c : cases) {
    httpclient::Request r = reqTo(std::string("http://127.0.0.1:8800") + c.path);
    jobGanDau(r);
    EXPECT_EQ(header(r, "X-Juv-Job-Khoa"), c.job ? secret : "<none>") << c.path;
    EXPECT_EQ(header(r, "X-Juv-Job-Id"), c.job ? "42" : "<none>") << c.path;
  }
  // A secret that is a link is refused; the job id still goes.
  fs::remove(home_ / ".config" / "juv" / "job_secret");
  std::ofstream(home_ / "real") << secret;
  fs::create_symlink(home_ / "real", home_ / ".config" / "juv" / "job_secret");
  httpclient::Request r = reqTo("http://127.0.0.1:8800/api/job/ls");
  jobGanDau(r);
  EXPECT_EQ(header(r, "X-Juv-Job-Khoa"), "<none>");
  EXPECT_EQ(header(r, "X-Juv-Job-Id"), "42");
}

TEST_F(CLIEnv, UsageHeaderOnlyOnTheFirstLocalRequest) {
  env_.Set("JUV_PORT", "8800");
  cliTenGA = "api";
  httpclient::Request away = reqTo("http://127.0.0.1:9999/x");
  ganLenhGA(away, away.url);
  EXPECT_EQ(header(away, "X-Juv-Lenh-Ga"), "<none>");  // does not use up the one chance
  httpclient::Request first = reqTo("http://127.0.0.1:8800/x");
  ganLenhGA(first, first.url);
  EXPECT_EQ(header(first, "X-Juv-Lenh-Ga"), "api");
  httpclient::Request second = reqTo("http://127.0.0.1:8800/y");
  ganLenhGA(second, second.url);
  EXPECT_EQ(header(second, "X-Juv-Lenh-Ga"), "<none>");
  cliTenGA.clear();
}

TEST_F(CLIEnv, JSONArgument) {
  EXPECT_EQ(cliJSONArg(R"({"a":1})").value_or("?"), R"({"a":1})");
  std::string file = (home_ / "p.json").string();
  std::ofstream(file) << "\xEF\xBB\xBF{\"tên\": \"Việt\"}";
  EXPECT_EQ(cliJSONArg("@" + file).value_or("?"), "{\"tên\": \"Việt\"}");

  auto bad = cliJSONArg("{'a': 1}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg.rfind("params không phải JSON hợp lệ: {'a': 1}\n   (PowerShell nuốt dấu nháy kép", 0), 0u);
  std::string longBad(100, 'x');
  auto cut = cliJSONArg(longBad);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().msg.rfind("params không phải JSON hợp lệ: " + std::string(80, 'x') + "\n", 0), 0u);

  auto missing = cliJSONArg("@" + (home_ / "none.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().msg.rfind("không đọc được JSON: ", 0), 0u);
}

TEST_F(CLIEnv, ConversationOfACall) {
  EXPECT_EQ(convGoiLenh(" 12 ").value_or("?"), "12");
  env_.Set("JUV_CONV_ID", " 77 ");
  EXPECT_EQ(convGoiLenh("").value_or("?"), "77");
  env_.Set("JUV_CONV_ID", std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(convGoiLenh("  ").has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("❌ không biết lệnh này gọi từ cuộc chat nào.\n", 0), 0u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
}

TEST(Escaping, QueryAndPath) {
  EXPECT_EQ(queryEscape("JUV_BIN=/usr/bin/juv x&y"), "JUV_BIN%3D%2Fusr%2Fbin%2Fjuv+x%26y");
  EXPECT_EQ(pathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(pathEscape("id-1.x_~"), "id-1.x_~");
  EXPECT_EQ(queryEscape("Việt"), "Vi%E1%BB%87t");
}

TEST(AddonHelp, CleaningRemovesTerminalControl) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[1;31mĐỏ\x1b[0m\r\n", "Đỏ\n"},
      {"a\tb\x07"
       "c\x7f",
       "a\tbc"},
      {"\x1b]0;tiêu đề\x07sau", "sau"},
      {"\x1bPdcs\x1b\\x", "x"},
      {"\x1b"
       "Mlên\x1b"
       "D",
       "lên"},  // single-character sequences
      {"\x1b"
       "7lưu",
       "7lưu"},  // ESC 7 is outside them: only ESC goes
      {"\xc2\x9b"
       "31m",
       "31m"},
      {"\x1b]chưa đóng", "chưa đóng"},  // an unended OSC loses ESC and the bracket
  };
  for (const auto& c : cases) EXPECT_EQ(lamSachChuHelp(c.in), c.want) << c.in;
}

TEST(AddonHelp, PrintingTheReply) {
  struct Case {
    std::string body;
    int code;
    std::string out, err;
  } cases[] = {
      {R"({"ok":true,"result":{"text":"\u001b[32mDùng: x\u001b[0m\r\nhai"}})", 0, "Dùng: x\nhai\n", ""},
      {R"({"ok":true,"result":null})", 0, "(addon ab trả help rỗng)\n", ""},
      {R"({"ok":true})", 0, "(addon ab trả help rỗng)\n", ""},
      {R"({"ok":true,"result":[1,{"b":"c"}]})", 0, "[\n  1,\n  {\n    \"b\": \"c\"\n  }\n]\n", ""},
      {R"({"ok":true,"note":"chú ý","result":"chữ"})", 0, "\"chữ\"\n", "ℹ chú ý\n"},
      {"<html>502</html>\n", 1, "<html>502</html>\n", ""},
      {R"({"ok":false,"error":"hỏng"})", 1, "",
       "❌ addon ab không trả lời action help: hỏng\n"
       "   Addon phải xử lý action \"help\" (khi không có quyền gì) — xem juv addon huong-dan.\n"},
      {R"(  {"ok":false,"error":""}  )", 1, "",
       "❌ addon ab không trả lời action help: {\"ok\":false,\"error\":\"\"}\n"
       "   Addon phải xử lý action \"help\" (khi không có quyền gì) — xem juv addon huong-dan.\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = inKetQuaHelp("ab", c.body);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.body;
    EXPECT_EQ(out, c.out) << c.body;
    EXPECT_EQ(err, c.err) << c.body;
  }
}

TEST(Tools, CodexSidePromptNotification) {
  auto note = [](const std::string& type, const std::string& first) {
    return nlohmann::json{{"type", type}, {"input-messages", {first, "x"}}}.dump();
  };
  EXPECT_TRUE(codexNotifyLaPhu(note("agent-turn-complete", "Generate a concise, single-line task title for…")));
  EXPECT_TRUE(codexNotifyLaPhu("  " + note("agent-turn-complete", "  GENERATE A CONCISE, SINGLE-LINE TASK TITLE")));
  EXPECT_TRUE(
      codexNotifyLaPhu(note("agent-turn-complete", "write a brief catch-up for a user returning to this task")));
  EXPECT_FALSE(codexNotifyLaPhu(note("agent-turn-started", "Generate a concise, single-line task title")));
  EXPECT_FALSE(codexNotifyLaPhu(note("agent-turn-complete", "Fix the bug")));
  EXPECT_FALSE(codexNotifyLaPhu(R"({"type":"agent-turn-complete","input-messages":[]})"));
  EXPECT_FALSE(codexNotifyLaPhu("not json"));
  EXPECT_FALSE(codexNotifyLaPhu("[1]"));
}

TEST(Exit, ThoatCLIFlushesAndUsesTheHook) {
  auto saved = thoatFn;
  int seen = -1;
  thoatFn = [&](int code) {
    seen = code;
    throw code;  // stands in for the end of the process
  };
  EXPECT_THROW(thoatCLI(7), int);
  EXPECT_EQ(seen, 7);
  thoatFn = saved;
}

}  // namespace
}  // namespace juv::app
