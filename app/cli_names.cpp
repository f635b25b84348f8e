#include "app/cli_names.h"

#include <re2/re2.h>

#include <map>
#include <set>

namespace juv::app {

std::string cliTenGA;

namespace {

struct TenGA {
  std::string_view ten;
  std::vector<std::string_view> lenh;  // first arguments that count as this name
};

// gaLenhCap1: 64 first arguments and their usage name.
const std::vector<TenGA> kGaLenhCap1 = {
    {"keppo-agent", {"keppo-agent"}},
    {"chat", {"chat", "remote"}},
    {"peers", {"peers"}},
    {"view", {"view"}},
    {"view-link", {"view-link", "link"}},
    {"form", {"form"}},
    {"app-ota", {"app-ota"}},
    {"mem", {"mem"}},
    {"task", {"task"}},
    {"code", {"code"}},
    {"voice-chat", {"voice-chat"}},
    {"plugin", {"plugin"}},
    {"qox", {"qox"}},
    {"vuqet", {"vuqet"}},
    {"skill", {"skill"}},
    {"confirm", {"confirm"}},
    {"rozu", {"rozu", "xvideo"}},
    {"video", {"video"}},
    {"slide", {"slide"}},
    {"online", {"online"}},
    {"note", {"note", "ghichu", "ghi-chu", "quicknote"}},
    {"api", {"api"}},
    {"sidebar", {"sidebar"}},
    {"package", {"package", "pkg"}},
    {"qa", {"qa"}},
    {"cheploi", {"cheploi", "chep-loi", "stt", "transcribe"}},
    {"tools", {"tools", "tool"}},
    {"addon", {"addon", "addons"}},
    {"dev", {"dev"}},
    {"baoloi", {"baoloi"}},
    {"prompt", {"prompt"}},
    {"python", {"python"}},
    {"harness", {"harness"}},
    {"job", {"job", "jobs", "queue"}},
    {"timer", {"timer"}},
    {"feedback", {"feedback"}},
    {"keppooi", {"keppooi"}},
    {"llm", {"llm"}},
    {"screen", {"screen"}},
    {"keys", {"keys"}},
    {"study", {"study"}},
    {"blog", {"blog"}},
    {"idea", {"idea"}},
    {"booking", {"booking"}},
    {"canh", {"canh"}},
    {"update", {"update"}},
    {"help", {"help"}},
    {"version", {"version"}},
    {"vavo", {"vavo"}},
    {"a3", {"a3"}},
};

// gaLenhCap2: second arguments counted as sub-commands, per usage name.
const std::vector<std::pair<std::string_view, std::string_view>> kGaLenhCap2 = {
    {"chat", "gan-phien trang-thai where"},
    {"code", "task canh"},
    {"task", "log done fail get"},
    {"qox", "addon-rut addon-submit addon-status"},
    {"addon",
     "list ds ls tim search info cai install cap-nhat update bat enable go uninstall submit nop "
     "status rut withdraw huong-dan guide mau sample chuan-bi prepare thu-log thu-nhat-ky thu try "
     "thu-go thu-tat try-off nap-lai reload"},
    {"job", "add ls list xem view huy len xuong thu-lai tat bat chay tam-dung chay-tiep config status"},
    {"llm", "ds list ls khoa key keys taikhoan tk account model models nguon source sources playlist pl"},
    {"blog", "list search xem cats tags tao sua xoa anh trang"},
    {"mem",
     "xem doc tree treeflat save saveflat chat-batch chat-batch-snap chat-nano counter entries tim "
     "search nhanh nhanh-cay snap xoa del thung-rac rac khoi-phuc hot chat cuoi-phien ingest"},
    {"baoloi", "mo xem dong bo-qua boqua dang-sua dangsua"},
    {"dev", "api quyen caps"},
    {"note", "ds list liet-ke tim find search xem get doc"},
    {"sidebar", "show hide toggle html"},
    {"study", "dung xem mo tim lay chung topic cay nhanh chan-dung nhanxet prompts theme"},
    {"view", "link"},
    {"harness", "nap buoc tt log huy xong"},
    {"update", "off tat on bat gio status trang-thai"},
    {"skill", "ds list xem kiem-kws regen-kws xoa chay tao sua"},
    {"idea", "add check xong loi cho ls xoa tho-khoa tam-dung chay-tiep thong-ke tran-cho"},
    {"qa", "conv boc"},
    {"booking", "gio cua-toi dat huy mo-khung ai-dat xac-nhan dong xoa-khung quyen ds cap thu voucher"},
    {"tools", "cai"},
    {"canh", "mau"},
    {"keppooi", "set"},
};

// helpOnlyCmds: names whose help is a guide of the host's prompt store.
const std::vector<std::pair<std::string_view, std::string_view>> kHelpOnlyCmds = {
    {"timeline", "juv_timeline_skill"},
    {"code", "juv_code_skill"},
    {"research", "juv_research_skill"},
    {"study", "juv_study_skill"},
    {"blog", "juv_blog_help"},
    {"confirm", "juv_confirm"},
    {"vavo", "tivrel_help"},
    {"voice", "ez_voice_help"},
    {"keppo", "juv_keppo_help"},
    {"keppooi", "pi_medium_help"},
    {"affix", "juv_affix_help"},
    {"brand", "juv_brand_help"},
    {"viral", "juv_viral_help"},
    {"video", "juv_studio_video"},
    {"slide", "juv_studio_slide"},
};

// vavoXaLenh: the remote messenger sub-commands.
const std::vector<std::string_view> kVavoXaLenh = {
    "gui-xa", "doc-xa",  "xa-trang-thai", "hop-thu",    "trinh-duyet", "xa-bat",
    "xa-tat", "xa-help", "xa-them-may",   "xa-bot-may", "xa-xem",
};

const std::map<std::string_view, std::string_view>& gaLenhCap1() {
  static const auto* m = [] {
    auto* out = new std::map<std::string_view, std::string_view>;
    for (const auto& row : kGaLenhCap1) {
      for (auto l : row.lenh) (*out)[l] = row.ten;
    }
    return out;
  }();
  return *m;
}

const std::map<std::string_view, std::set<std::string>>& gaLenhCap2() {
  static const auto* m = [] {
    auto* out = new std::map<std::string_view, std::set<std::string>>;
    for (const auto& [ten, list] : kGaLenhCap2) {
      auto& set = (*out)[ten];
      size_t i = 0;
      while (i < list.size()) {
        size_t sp = list.find(' ', i);
        if (sp == std::string_view::npos) sp = list.size();
        if (sp > i) set.emplace(list.substr(i, sp - i));
        i = sp + 1;
      }
    }
    return out;
  }();
  return *m;
}

}  // namespace

std::string tenGA(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  if (args[0] == "--help" || args[0] == "-h") return "help";
  const auto& cap1 = gaLenhCap1();
  auto it = cap1.find(args[0]);
  if (it == cap1.end()) return "khac";
  std::string ten(it->second);
  if (args.size() >= 2) {
    const auto& cap2 = gaLenhCap2();
    if (auto g = cap2.find(it->second); g != cap2.end() && g->second.count(args[1])) ten += " " + args[1];
  }
  return ten;
}

std::optional<std::string_view> helpOnlyKey(std::string_view name) {
  for (const auto& [ten, khoa] : kHelpOnlyCmds) {
    if (ten == name) return khoa;
  }
  return std::nullopt;
}

bool laVavoXaLenh(std::string_view word) {
  for (auto w : kVavoXaLenh) {
    if (w == word) return true;
  }
  return false;
}

const re2::RE2& reMaDieuKhien() {
  static const re2::RE2* re = new re2::RE2(
      R"(\x1b(?:\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[PX^_][^\x1b]*(?:\x1b\\)?|[@-Z\\-_]))");
  return *re;
}

}  // namespace juv::app
