#include "app/cli.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "app/cli_client.h"
#include "app/cli_help.h"
#include "app/cli_names.h"
#include "internal/bodau/bodau.h"
#include "internal/updater/version.h"

namespace juv::app {

std::function<void(int)> thoatFn = [](int code) { std::_Exit(code); };

void thoatCLI(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  thoatFn(code);
  std::_Exit(code);
}

namespace {

using Args = std::vector<std::string>;

Args sau(const Args& a, size_t n) { return n < a.size() ? Args(a.begin() + static_cast<long>(n), a.end()) : Args{}; }

bool la(const Args& a, size_t i, std::string_view w) { return a.size() > i && a[i] == w; }

bool motTrong(const Args& a, size_t i, std::span<const std::string_view> words) {
  if (a.size() <= i) return false;
  for (auto w : words) {
    if (a[i] == w) return true;
  }
  return false;
}

bool motTrong(const Args& a, size_t i, std::initializer_list<std::string_view> words) {
  return motTrong(a, i, std::span<const std::string_view>(words.begin(), words.size()));
}

// The shared answer of a command whose body is not part of this build.
int chuaCo(std::string_view name) {
  std::fprintf(stderr, "❌ lệnh \"%.*s\" chưa có trong bản này\n", static_cast<int>(name.size()), name.data());
  return 1;
}

int khoa(const char* key) { return inHelpServerTruoc(key, helpCoSan(key)); }

std::string thuMucHienTai() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// The long-help list: help of these comes only from the host's prompt store.
constexpr std::string_view kAgentCmds[] = {
    "chat",   "peers", "view", "form",    "mem",  "plugin",     "sidebar", "tools", "task",
    "online", "api",   "qa",   "cheploi", "note", "voice-chat", "screen",  "keys",
};

// ---- command table -------------------------------------------------------

// A row runs with all the arguments (the command word first). A row without
// a function belongs to a command set that is not part of this build.
using ChayLenh = int (*)(const Args& a);
struct Lenh {
  std::vector<std::string_view> ten;  // command and aliases
  ChayLenh chay;
};

int chayCode(const Args& a) {
  if (la(a, 1, "task")) return chuaCo("code task");  // cmdCodeTask
  if (la(a, 1, "canh")) return chuaCo("code canh");  // cmdCodeCanh
  // The coding team's start-up step before the guide of "code" alone comes
  // with the coding-team commands.
  return cmdGuide("juv_code_skill");
}

int chayTools(const Args& a) {
  if (a.size() >= 3 && a[1] == "cai") return cmdToolsCai(a[2]);
  return cmdTools();
}

const std::vector<Lenh>& bangLenh() {
  static const std::vector<Lenh> t = {
      {{"chat", "remote"}, nullptr},     // cmdChat
      {{"peers"}, nullptr},              // cmdPeers
      {{"view"}, nullptr},               // cmdView
      {{"view-link", "link"}, nullptr},  // cmdViewLink
      {{"form"}, nullptr},               // cmdForm
      {{"app-ota"}, nullptr},            // cmdAppOta
      {{"mem"}, nullptr},                // cmdMem
      {{"task"}, cmdTask},
      {{"code"}, chayCode},                                     // cmdCodeTask, cmdCodeCanh, guide
      {{"voice-chat"}, nullptr},                                // cmdVoiceChat
      {{"skill"}, nullptr},                                     // cmdSkill
      {{"online"}, nullptr},                                    // cmdOnline
      {{"note", "ghichu", "ghi-chu", "quicknote"}, nullptr},    // cmdNote
      {{"sidebar"}, nullptr},                                   // cmdSidebar
      {{"qa"}, nullptr},                                        // cmdQA
      {{"python"}, nullptr},                                    // cmdPython
      {{"harness"}, nullptr},                                   // cmdHarness
      {{"job", "jobs", "queue"}, nullptr},                      // cmdJob
      {{"timer"}, nullptr},                                     // cmdTimer
      {{"keppooi"}, nullptr},                                   // cmdKeppooiSet, cmdKeppooiHelp
      {{"llm"}, nullptr},                                       // cmdLLM
      {{"screen"}, nullptr},                                    // cmdScreen
      {{"keys"}, nullptr},                                      // cmdKeys
      {{"free"}, nullptr},                                      // cmdFree
      {{"rozu"}, nullptr},                                      // cmdRozuChung
      {{"vuqet"}, nullptr},                                     // cmdVuqet
      {{"cheploi", "chep-loi", "stt", "transcribe"}, nullptr},  // cmdChepLoi
      {{"prompt"}, nullptr},                                    // cmdPrompt
      {{"study"}, nullptr},                                     // cmdStudy
      {{"blog"}, nullptr},                                      // cmdBlog
      {{"idea"}, nullptr},                                      // cmdIdea
      {{"plugin"}, nullptr},                                    // cmdPlugin
      {{"qox"}, nullptr},                                       // cmdQox
      {{"package", "pkg"}, nullptr},                            // cmdPackage
      {{"addon", "addons"}, nullptr},                           // cmdAddon; vavo browser-accept: cmdVavoTrinhDuyet bat
      {{"dev"}, nullptr},                                       // cmdDev
      {{"baoloi"}, nullptr},                                    // cmdBaoLoi
      {{"feedback"}, nullptr},                                  // cmdFeedback
      {{"booking"}, nullptr},                                   // cmdBooking
      {{"canh"}, nullptr},                                      // cmdCanh
      {{"hua", "cr", "commitment-radar"}, nullptr},             // cmdHua
      {{"admin"}, nullptr},                                     // cmdAdmin
      {{"nhiemvu"}, nullptr},                                   // cmdNhiemVu
      {{"baitap"}, nullptr},                                    // cmdBaiTap
      {{"keppo-agent"}, nullptr},                               // the persona's terminal agent
      {{"api"}, [](const Args& a) { return cmdAPI(sau(a, 1)); }},
      {{"video", "slide"}, [](const Args& a) { return cmdStudio(a[0], sau(a, 1)); }},
      {{"tools", "tool"}, chayTools},
      {{"confirm"}, [](const Args&) { return cmdGuide("juv_confirm"); }},
      {{"update"}, nullptr},  // cmdUpdate
      {{"help"}, [](const Args&) { return cmdHelp(); }},
  };
  return t;
}

const Lenh* timLenh(std::string_view name) {
  for (const auto& row : bangLenh()) {
    for (auto t : row.ten) {
      if (t == name) return &row;
    }
  }
  return nullptr;
}

// ---- help routing --------------------------------------------------------

// One rule of the help path: the exit code when it applies, else nullopt.
using LuatHelp = std::optional<int> (*)(const Args& a);

constexpr std::string_view kTuCommandcode[] = {"-h", "tk", "free", "help", "model", "--help"};
constexpr std::string_view kTuOpencode[] = {"-h", "free", "help", "model", "--help"};

// Second words of "addon" whose own sub-command answers "--help".
constexpr std::string_view kAddonConHelp[] = {
    "submit",  "nop",    "nộp",     "status",  "rut",     "rút",         "withdraw",  "mau",      "mẫu",
    "sample",  "thu",    "thử",     "try",     "guide",   "huong-dan",   "hướng-dẫn", "reload",   "nap-lai",
    "nạp-lại", "thu-go", "thu-tat", "try-off", "thu-log", "thu-nhat-ky", "prepare",   "chuan-bi", "chuẩn-bị",
};

const LuatHelp kLuatHelp[] = {
    // 1. vavo trinh-duyet: cmdVavoTrinhDuyet -h
    [](const Args& a) -> std::optional<int> {
      if (la(a, 0, "vavo") && la(a, 1, "trinh-duyet")) return chuaCo("vavo");
      return {};
    },
    // 2.
    [](const Args& a) -> std::optional<int> {
      if (motTrong(a, 0, {"view-link", "link"}) || (la(a, 0, "view") && la(a, 1, "link"))) return khoa("view-link");
      return {};
    },
    // 3. addon: the sub-command's own help, else the help of "addon".
    [](const Args& a) -> std::optional<int> {
      if (!la(a, 0, "addon")) return {};
      if (motTrong(a, 1, kAddonConHelp)) return chuaCo("addon");
      return khoa("addon");
    },
    // 4.
    [](const Args& a) -> std::optional<int> {
      if (la(a, 0, "admin") && la(a, 1, "may")) return khoa("admin_may");
      return {};
    },
    // 5 to 11: help keys with built-in texts.
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "baoloi") ? std::optional(khoa("baoloi")) : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"hua", "cr", "commitment-radar"}) ? std::optional(khoa("hua")) : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "harness") ? std::optional(khoa("harness")) : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "python") ? std::optional(khoa("python")) : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> { return la(a, 0, "timer") ? std::optional(khoa("timer")) : std::nullopt; },
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"job", "jobs", "queue"}) ? std::optional(khoa("job")) : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"rozu", "xvideo"}) ? std::optional(khoa("rozu")) : std::nullopt;
    },
    // 12 to 15: devHelpDayDu, cmdKeppooiHelp, cmdFeedbackHelp, cmdUpdate -h.
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"dev", "keppooi", "feedback", "update"}) ? std::optional(chuaCo(a[0])) : std::nullopt;
    },
    // 16.
    [](const Args& a) -> std::optional<int> { return la(a, 0, "idea") ? std::optional(khoa("idea")) : std::nullopt; },
    // 17, 18: cmdCanhHelp, cmdBooking -h.
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"canh", "booking"}) ? std::optional(chuaCo(a[0])) : std::nullopt;
    },
    // 19 to 21.
    [](const Args& a) -> std::optional<int> { return la(a, 0, "free") ? std::optional(khoa("free")) : std::nullopt; },
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "commandcode") && motTrong(a, 1, kTuCommandcode) ? std::optional(khoa("commandcode"))
                                                                       : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "opencode") && motTrong(a, 1, kTuOpencode) ? std::optional(khoa("opencode")) : std::nullopt;
    },
    // 22. cmdLLMHelp
    [](const Args& a) -> std::optional<int> { return la(a, 0, "llm") ? std::optional(chuaCo("llm")) : std::nullopt; },
    // 23, 24.
    [](const Args& a) -> std::optional<int> {
      if (!la(a, 0, "form")) return {};
      return khoa(a.size() >= 3 && a[1] == "css" ? "form_css" : "form");
    },
    [](const Args& a) -> std::optional<int> { return la(a, 0, "skill") ? std::optional(khoa("skill")) : std::nullopt; },
    // 25, 26: cmdNhiemVu -h, cmdBaiTap -h.
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"nhiemvu", "baitap"}) ? std::optional(chuaCo(a[0])) : std::nullopt;
    },
    // 27. The help of commands that add-ons declare arrives with the add-on commands.
    // 28. a3: goiAddon help with lenhA3.
    [](const Args& a) -> std::optional<int> { return la(a, 0, "a3") ? std::optional(chuaCo("a3")) : std::nullopt; },
    // 29. Guides of the help-only names.
    [](const Args& a) -> std::optional<int> {
      if (auto key = helpOnlyKey(bodau::ChuThuong(a[0]))) return cmdGuide(std::string(*key));
      return {};
    },
    // 30. The id of an installed add-on that declares no command.
    [](const Args& a) -> std::optional<int> {
      if (isAgentCmd(a[0]) || (!a[0].empty() && a[0][0] == '-')) return {};
      CLIOutcome out = helpAddonKhongLenh(bodau::ChuThuong(a[0]));
      return out.handled ? std::optional(out.code) : std::nullopt;
    },
    // 31 to 33: the help of qox, vuqet, screen and keys.
    [](const Args& a) -> std::optional<int> {
      return motTrong(a, 0, {"qox", "vuqet", "screen", "keys"}) ? std::optional(chuaCo(a[0])) : std::nullopt;
    },
    // 34. Long help of the second word, else of the first.
    [](const Args& a) -> std::optional<int> {
      if ((a.size() >= 2 && cmdLongHelp(a[1])) || cmdLongHelp(a[0])) return 0;
      return {};
    },
    // 35.
    [](const Args&) -> std::optional<int> { return cmdHelp(); },
};

// Names outside the built-in list that still mean something.
const LuatHelp kTenNgoai[] = {
    // cmdVavoXa
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "vavo") && a.size() >= 2 && laVavoXaLenh(a[1]) ? std::optional(chuaCo("vavo")) : std::nullopt;
    },
    // cmdRozuChung
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "xvideo") ? std::optional(chuaCo("xvideo")) : std::nullopt;
    },
    // cmdCommandcode, cmdOpencode
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "commandcode") && motTrong(a, 1, kTuCommandcode) ? std::optional(chuaCo("commandcode"))
                                                                       : std::nullopt;
    },
    [](const Args& a) -> std::optional<int> {
      return la(a, 0, "opencode") && motTrong(a, 1, kTuOpencode) ? std::optional(chuaCo("opencode")) : std::nullopt;
    },
    // Commands that add-ons declare arrive with the add-on commands.
    // goiAddon with lenhA3
    [](const Args& a) -> std::optional<int> { return la(a, 0, "a3") ? std::optional(chuaCo("a3")) : std::nullopt; },
    // Mention groups arrive with the chat commands.
};

bool coTuHelp(const Args& a) {
  const bool job = motTrong(a, 0, {"job", "jobs", "queue"});
  for (const auto& arg : a) {
    if (job && arg == "--") return false;  // the job's own command line may ask its program for help
    if (laTuHelp(arg)) return true;
  }
  return false;
}

}  // namespace

bool laTuHelp(std::string_view arg) {
  std::string w = bodau::ChuThuong(arg);
  return w == "-h" || w == "--h" || w == "help" || w == "-help" || w == "--help";
}

bool isAgentCmd(std::string_view name) { return timLenh(name) != nullptr; }

int cmdHelp() {
  std::string text = agentPromptText("juv_skill_main", {{"JUV_BIN", juvSelfPath()}});
  if (text.empty()) {
    // Help must not need the app: without its guide, the built-in one.
    std::string builtin(helpChungCoSan());
    std::printf("%s\n", builtin.c_str());
    return 0;
  }
  std::string path = "/api/skill/install";
  if (std::string cwd = thuMucHienTai(); !cwd.empty()) path += "?dir=" + queryEscape(cwd);
  (void)agentCLIDo("POST", path);
  std::printf("%s\n", text.c_str());
  return 0;
}

bool cmdLongHelp(const std::string& name) {
  bool listed = false;
  for (auto n : kAgentCmds) listed = listed || n == name;
  if (!listed) return false;
  std::string text = agentPromptText("juv_help_" + name, {{"JUV_BIN", juvSelfPath()}});
  if (text.empty()) {
    std::fputs("❌ chưa lấy được hướng dẫn của lệnh này từ máy chủ (mất mạng, hoặc máy chưa đăng nhập).\n", stderr);
    thoatCLI(1);
  }
  std::printf("%s\n", text.c_str());
  return true;
}

CLIOutcome runAgentCLI(const std::vector<std::string>& args) {
  if (args.empty()) return {false, 0};
  // 1. The usage name goes with the first request to the host.
  datLenhTienTrinh(args);
  cliTenGA = tenGA(args);

  // 2. Version.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v" || args[0] == "version")) {
    std::printf("%s\n", updater::HostVersion.c_str());
    return {true, 0};
  }

  // 3. The task board sees its own help words, except "code task <help>".
  const bool taskBoard = la(args, 0, "code") && la(args, 1, "task");
  if (taskBoard && args.size() == 3 && laTuHelp(args[2])) return {true, khoa("code_task")};

  if (!taskBoard) {
    // 4. Help of an add-on by its id.
    if (la(args, 0, "plugin") && args.size() >= 3 && laTuHelp(args[2])) {
      return {true, cmdPluginHelp(args[1], sau(args, 3))};
    }
    // 5, 6. A help word anywhere turns the call into a help request.
    if (coTuHelp(args)) {
      for (LuatHelp rule : kLuatHelp) {
        if (auto code = rule(args)) return {true, *code};
      }
    }
  }

  // 7. Names outside the built-in list.
  if ((args[0].empty() || args[0][0] != '-') && !isAgentCmd(args[0])) {
    for (LuatHelp rule : kTenNgoai) {
      if (auto code = rule(args)) return {true, *code};
    }
    std::fprintf(stderr, "❌ không có lệnh \"%s\". Danh sách lệnh:\n", args[0].c_str());
    (void)cmdHelp();
    return {true, 2};
  }

  // 8. Built-in commands.
  if (const Lenh* row = timLenh(args[0])) return {true, row->chay ? row->chay(args) : chuaCo(args[0])};
  return {false, 0};
}

}  // namespace juv::app
