#include "app/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace juv::app {

namespace {

struct FlagDef {
  const char* name;
  bool isBool;
  bool isInt;
  const char* help;
  const char* defText;  // shown as (default ...) when not empty
};

// Sorted by name, as the usage lists them.
const FlagDef kFlags[] = {
    {"host", false, false, "địa chỉ bind (mặc định tự dùng IP Tailscale, fallback loopback; đặt IP khác để ghi đè)",
     "\"auto\""},
    {"no-browser", true, false, "không tự mở trình duyệt", ""},
    {"plugins-dir", false, false, "thư mục chứa plugin (mặc định <config>/plugins)", ""},
    {"port", false, true, "cổng localhost ưu tiên (tự đổi nếu bận)", "8765"},
    {"web-dir", false, false,
     "DEV: phục vụ web/ từ thư mục đĩa này thay vì bản nhúng (sửa file + refresh, khỏi build lại)", ""},
};

const FlagDef* findFlag(const std::string& name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

bool parseBool(const std::string& s, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (s == y) return *out = true, true;
  for (auto* n : no)
    if (s == n) return *out = false, true;
  return false;
}

bool parseInt(const std::string& s, long long* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + i, s.end(), ::isdigit)) return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

void assign(HostFlags& f, const std::string& name, const std::string& value, long long iv, bool bv) {
  if (name == "port") f.port = iv;
  if (name == "host") f.host = value;
  if (name == "no-browser") f.noBrowser = bv;
  if (name == "plugins-dir") f.pluginsDir = value;
  if (name == "web-dir") f.webDir = value;
}

}  // namespace

std::string UsageText() {
  std::string u = "Dùng: juv [cờ]\n";
  for (const auto& f : kFlags) {
    u += fmt::format("  -{}{}\n    \t{}", f.name, f.isBool ? "" : (f.isInt ? " int" : " string"), f.help);
    if (*f.defText) u += fmt::format(" (default {})", f.defText);
    u += "\n";
  }
  u += "\nMở JUV qua web báo mất kết nối / log \"ws-origin: 403\":\n  đặt tạm JUV_WS_ORIGIN=0 rồi khởi "
       "động lại host (tắt kiểm Origin cho WebSocket), và báo team JUV miền bạn đang dùng.\n  Muốn đo "
       "Origin/Host host thật sự thấy: JUV_WS_ORIGIN_LOG=1.\n";
  return u;
}

FlagParse ParseHostFlags(const std::vector<std::string>& args) {
  FlagParse out;
  auto fail = [&](std::string msg) {
    out.outcome = FlagParse::kError;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      if (name == "help" || name == "h") {
        out.outcome = FlagParse::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->isBool) {
      bool bv = true;
      if (hasValue && !parseBool(value, &bv))
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      assign(out.flags, name, value, 0, bv);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    long long iv = 0;
    if (def->isInt && !parseInt(value, &iv))
      return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
    assign(out.flags, name, value, iv, false);
  }
  return out;
}

}  // namespace juv::app
