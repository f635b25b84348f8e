// Per-source settings, source information rows and thinking parameters.
#include "pkg/cpa/caidat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/paths.h"

namespace juv::cpa {

namespace fs = std::filesystem;

namespace {

std::mutex& cdNguonMu() {
  static std::mutex mu;
  return mu;
}

std::mutex& cdChuanBiMu() {
  static std::mutex mu;
  return mu;
}

ChuanBiFn& cdChuanBiFn() {
  static ChuanBiFn fn;
  return fn;
}

std::string cdThuongHoa(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool cdCoChu(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }
bool cdBatDau(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

int64_t cdSoNguyen(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

std::map<std::string, NguonCaiDat> cdDocKhongKhoa() {
  std::map<std::string, NguonCaiDat> out;
  auto raw = fsx::DocFile(nguonCaiDatPath());
  if (!raw.ok()) return out;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (!v.is_object()) continue;
    NguonCaiDat c;
    if (auto it = v.find("max_tokens"); it != v.end()) c.MaxTokens = cdSoNguyen(*it);
    if (auto it = v.find("thinking"); it != v.end() && it->is_string()) c.Thinking = it->get<std::string>();
    if (auto it = v.find("gioi_han_dau_ra"); it != v.end()) c.GioiHan = cdSoNguyen(*it);
    if (auto it = v.find("gioi_han_den"); it != v.end() && it->is_string()) c.GioiHanDen = it->get<std::string>();
    out[k] = c;
  }
  return out;
}

// The last rule of the thinking table: GLM models behind an OpenAI-style key.
// The GLM maker's two API hosts.
constexpr const char* cdKGLMHosts[] = {"open.bigmodel.cn", "api.z.ai"};

std::string cdQuyTacCuoi(const std::string& nha, const std::string& model, const std::string& base) {
  if (nha != "openai") return "";
  bool glm = cdCoChu(model, "glm");
  for (const char* h : cdKGLMHosts)
    if (cdCoChu(base, h)) glm = true;
  if (!glm || cdCoChu(model, "glm-5.3")) return "";
  return R"({"thinking":{"type":"disabled"}})";
}

}  // namespace

NguonCaiDat NguonCaiDat::hieuLuc(std::chrono::system_clock::time_point now) const {
  NguonCaiDat c = *this;
  if (c.GioiHan > 0) {
    std::chrono::system_clock::time_point den;
    if (!docRFC3339(c.GioiHanDen, den) || now > den) {
      c.GioiHan = 0;
      c.GioiHanDen.clear();
    }
  }
  return c;
}

std::string nguonCaiDatPath() { return fsx::Join({stateDir(), "nguon-cai-dat.json"}); }

std::map<std::string, NguonCaiDat> docNguonCaiDat() {
  std::lock_guard l(cdNguonMu());
  return cdDocKhongKhoa();
}

NguonCaiDat CaiDatNguon(const std::string& tienTo) {
  std::map<std::string, NguonCaiDat> m = docNguonCaiDat();
  auto it = m.find(tienTo);
  if (it == m.end()) return {};
  return it->second.hieuLuc(std::chrono::system_clock::now());
}

Status DatCaiDatNguon(const std::string& tienTo, const std::function<void(NguonCaiDat&)>& sua) {
  bool trang = true;
  for (unsigned char c : tienTo)
    if (!std::isspace(c)) trang = false;
  if (trang) return Err("invalid argument");
  std::lock_guard l(cdNguonMu());
  auto m = cdDocKhongKhoa();
  NguonCaiDat c;
  if (auto it = m.find(tienTo); it != m.end()) c = it->second;
  if (sua) sua(c);
  c.MaxTokens = std::clamp<int64_t>(c.MaxTokens, 0, kMaxTokensTran);
  if (c.Thinking != "thap" && c.Thinking != "tat") c.Thinking.clear();
  if (c.MaxTokens == 0 && c.Thinking.empty() && c.GioiHan == 0 && c.GioiHanDen.empty())
    m.erase(tienTo);
  else
    m[tienTo] = c;
  std::error_code ec;
  if (fs::create_directories(stateDir(), ec)) ::chmod(stateDir().c_str(), 0755);
  if (ec) return Err("tạo " + stateDir() + ": " + ec.message());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (v.MaxTokens != 0) o["max_tokens"] = v.MaxTokens;
    if (!v.Thinking.empty()) o["thinking"] = v.Thinking;
    if (v.GioiHan != 0) o["gioi_han_dau_ra"] = v.GioiHan;
    if (!v.GioiHanDen.empty()) o["gioi_han_den"] = v.GioiHanDen;
    out[k] = std::move(o);
  }
  return fsx::GhiChac(nguonCaiDatPath(), out.dump(2) + "\n", 0600);
}

bool HocGioiHanNguon(const std::string& tienTo, int64_t n) {
  if (tienTo.empty()) return false;
  const std::string den = rfc3339Local(std::chrono::system_clock::now() + std::chrono::hours(24 * 7));
  return DatCaiDatNguon(tienTo,
                        [&](NguonCaiDat& c) {
                          c.GioiHan = n;
                          c.GioiHanDen = den;
                        })
      .ok();
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string out = buf;
  // "+0700" → "+07:00"
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

bool docRFC3339(const std::string& s, std::chrono::system_clock::time_point& out) {
  int Y, M, D, h, m, sec;
  int n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19)
    return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t t = timegm(&tm) - off;
  out = std::chrono::system_clock::from_time_t(t);
  return true;
}

NguonThongTin thongTinTV(const ThanhVien& tv, const RotateState& r) {
  NguonThongTin t;
  t.TienTo = tienToCua(tv);
  t.Nhan = tv.Nhan;
  t.Loai = tv.Loai;
  t.Nha = tv.Owner;
  t.Model = modelCuaTV(r, tv);
  if (tv.Loai == "key") {
    t.Nha = tv.key.Provider;
    t.Base = tv.key.BaseURL;
    if (t.Base.empty()) t.Base = providerPreset(tv.key.Provider).baseURL;
    t.Nhan = niceKeyLabel(tv.key);
  }
  return t;
}

void datPlChuanBi(ChuanBiFn fn) {
  std::lock_guard l(cdChuanBiMu());
  cdChuanBiFn() = std::move(fn);
}

std::pair<std::vector<ThanhVien>, RotateState> plChuanBi() {
  ChuanBiFn fn;
  {
    std::lock_guard l(cdChuanBiMu());
    fn = cdChuanBiFn();
  }
  if (fn) return fn();
  return {khoThanhVien(), loadRotate()};
}

std::pair<NguonThongTin, bool> ThongTinNguon(const std::string& tienTo) {
  if (tienTo.empty()) return {};
  auto [kho, r] = plChuanBi();
  for (const auto& tv : kho)
    if (tienToCua(tv) == tienTo) return {thongTinTV(tv, r), true};
  return {};
}

std::pair<std::string, std::string> NhanTheoTienTo(const std::string& tienTo) {
  if (tienTo.empty()) return {};
  auto [kho, r] = plChuanBi();
  for (const auto& tv : kho)
    if (tienToCua(tv) == tienTo) return {tv.Nhan, modelCuaTV(r, tv)};
  return {};
}

std::string ThinkingThamSo(const std::string& nha0, const std::string& model0, const std::string& base0,
                           const std::string& muc) {
  if (muc != "thap" && muc != "tat") return "";
  const bool thap = muc == "thap";
  const std::string nha = cdThuongHoa(nha0), model = cdThuongHoa(model0), base = cdThuongHoa(base0);
  const char* kLow = R"({"reasoning_effort":"low"})";
  const char* kNone = R"({"reasoning_effort":"none"})";
  const char* kTat = R"({"thinking":{"type":"disabled"}})";
  if (nha == "xai" && cdCoChu(model, "grok-4")) {
    if (thap) return kLow;
  } else if (nha == "groq" && cdCoChu(model, "qwen")) {
    return thap ? kLow : kNone;
  } else if (nha == "groq" && (cdCoChu(model, "gpt-oss") || cdCoChu(model, "muse"))) {
    return kLow;
  } else if (nha == "kimi" && cdCoChu(model, "k3")) {
    return kLow;
  } else if (nha == "kimi" && (cdCoChu(model, "k2.6") || cdCoChu(model, "k2.5"))) {
    return kTat;
  } else if ((nha == "codex" || nha == "openai") &&
             (cdBatDau(model, "gpt-5") || cdBatDau(model, "gpt-6") || cdBatDau(model, "o")) &&
             (nha0 != "openai" || base.empty())) {
    if (thap) return kLow;
  } else if (nha == "claude") {
    if (thap) return kLow;
  } else if (nha == "gemini" || nha == "antigravity") {
    if (thap) return kLow;
    if (cdCoChu(model, "2.5") && !cdCoChu(model, "pro")) return kNone;
  } else if (nha == "deepseek" && (cdCoChu(model, "v4") || cdCoChu(model, "flash") || cdCoChu(model, "pro"))) {
    return thap ? kLow : kTat;
  } else if (nha == "openrouter") {
    return thap ? R"({"reasoning":{"effort":"low"}})" : R"({"reasoning":{"effort":"none"}})";
  }
  return cdQuyTacCuoi(nha, model, base);
}

}  // namespace juv::cpa
