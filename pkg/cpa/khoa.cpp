#include "pkg/cpa/khoa.h"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDanhMucHan{8000};
constexpr std::chrono::milliseconds kDanhMucNoi{5000};
constexpr size_t kDanhMucCap = 8u << 20;
constexpr size_t kDanhMucToiDa = 5000;
constexpr size_t kDanhMucIDMax = 200;
constexpr int kDanhMucChuyenMax = 3;
constexpr std::chrono::seconds kDanhMucTuoi{600};
constexpr const char* kAnthropicBase = "https://api.anthropic.com/v1";

// Every read-change-write of apikeys.json.
std::mutex& muKhoa() {
  static std::mutex mu;
  return mu;
}
// Every rewrite of config.yaml's key block: the keys are read under it, so
// the last writer always carries the newest list.
std::mutex& muKhoi() {
  static std::mutex mu;
  return mu;
}

std::string khoaHex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string khoaQuoted(const std::string& s) {
  nlohmann::json j = s;
  return j.dump();
}

std::string yamlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

bool coKyTuDieuKhien(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::string nowLocalRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string rfc3339Nano(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
  return std::string(buf) + frac + "Z";
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  long long ns = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
      if (digits < 9) ns = ns * 10 + (*rest - '0');
      ++digits;
      ++rest;
    }
    for (; digits < 9; ++digits) ns *= 10;
  }
  long off = 0;
  if (*rest == '+' || *rest == '-') {
    int h = 0, m = 0;
    if (std::sscanf(rest + 1, "%d:%d", &h, &m) != 2) return std::nullopt;
    off = (h * 3600 + m * 60) * (*rest == '-' ? -1 : 1);
  } else if (*rest != 'Z') {
    return std::nullopt;
  }
  std::time_t t = timegm(&tm) - off;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::nanoseconds(ns);
}

// ---- the block ----

std::vector<std::string> modelsKhoiKhoa(const ApiKey& k, const RotateState& r) {
  std::vector<std::string> out;
  if (!k.Model.empty()) out.push_back(k.Model);
  if (auto it = r.KeyModels.find(k.ID); it != r.KeyModels.end()) {
    std::string m = TrimSpace(it->second);
    if (!m.empty() && m != k.Model && m.find('\r') == std::string::npos && m.find('\n') == std::string::npos)
      out.push_back(m);
  }
  return out;
}

// ---- catalogues ----

struct DanhMucDem {
  std::vector<std::string> IDs;
  std::chrono::system_clock::time_point Luc;
  bool Cu = false;
};
struct DangLam {
  std::mutex mu;
  std::condition_variable cv;
  bool xong = false;
};
struct DanhMucRam {
  std::mutex mu;
  std::map<std::string, DanhMucDem> ram;
  std::map<std::string, std::shared_ptr<DangLam>> dang;
  DanhMucGoiFn goi;
};
DanhMucRam& dm() {
  static DanhMucRam d;
  return d;
}

bool danhMucTepDuoc(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id.find('\\') == std::string::npos &&
         id.find("..") == std::string::npos;
}
std::string danhMucTep(const std::string& id) { return fsx::Join({danhMucDir(), id + ".json"}); }

std::optional<DanhMucDem> docDemDia(const std::string& id) {
  if (!danhMucTepDuoc(id)) return std::nullopt;
  auto raw = fsx::DocFile(danhMucTep(id));
  if (!raw.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DanhMucDem d;
  if (auto it = j.find("ids"); it != j.end() && it->is_array())
    for (auto& e : *it)
      if (e.is_string()) d.IDs.push_back(e.get<std::string>());
  if (auto it = j.find("luc"); it != j.end() && it->is_string())
    if (auto t = parseRFC3339(it->get<std::string>())) d.Luc = *t;
  return d;
}

void ghiDemDia(const std::string& id, const DanhMucDem& d) {
  if (!danhMucTepDuoc(id)) return;
  std::error_code ec;
  if (fs::create_directories(danhMucDir(), ec)) ::chmod(danhMucDir().c_str(), 0755);
  nlohmann::ordered_json j;
  j["ids"] = d.IDs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.IDs);
  j["luc"] = rfc3339Nano(d.Luc);
  (void)fsx::GhiJSONChac(danhMucTep(id), j, 0600);
}

std::string khoaHostCua(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    return close == std::string::npos ? "" : ToLower(auth.substr(1, close - 1));
  }
  return ToLower(auth.substr(0, auth.find(':')));
}

std::string khoaScheme(const std::string& url) {
  auto sep = url.find("://");
  return sep == std::string::npos ? "" : ToLower(url.substr(0, sep));
}

// One catalogue fetch: the address guard on every dial, redirects only on
// the first host and at most three, otherwise the redirect is the answer.
Result<GoiDanhMuc> danhMucGoiMang(const std::string& url, const std::string& secret, std::chrono::milliseconds han) {
  const std::string host = khoaHostCua(url);
  if (host.empty()) return Err("yêu cầu không hợp lệ");
  const bool anthropic = host == khoaHostCua(anthropicBase());
  auto deadline = std::chrono::steady_clock::now() + han;
  std::string at = url;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err("hết giờ chờ nhà");
    httpc::Request rq;
    rq.url = at;
    rq.headers.emplace_back("Accept", "application/json");
    if (!secret.empty()) {
      if (anthropic) {
        rq.headers.emplace_back("x-api-key", secret);
        rq.headers.emplace_back("anthropic-version", "2023-06-01");
      } else {
        rq.headers.emplace_back("Authorization", "Bearer " + secret);
      }
    }
    rq.timeout = left;
    rq.connectTimeout = kDanhMucNoi;
    rq.cap = kDanhMucCap;
    rq.blocked = [](std::span<const uint8_t> ip) { return diaChiNhayCam(ip); };
    auto r = httpc::Perform(rq);
    if (!r.ok()) {
      if (r.error().is(httpc::Kind::Timeout)) return Err("hết giờ chờ nhà");
      return Err("không nối được tới nhà");
    }
    std::string loc = r->Header("Location");
    if (r->status >= 300 && r->status < 400 && !loc.empty() && hop < kDanhMucChuyenMax) {
      std::string next = loc;
      if (loc[0] == '/') {
        auto sep = at.find("://");
        auto pathAt = at.find('/', sep + 3);
        next = at.substr(0, pathAt) + loc;
      }
      if (khoaHostCua(next) == host && (khoaScheme(next) == "http" || khoaScheme(next) == "https")) {
        at = next;
        continue;
      }
    }
    return GoiDanhMuc{r->status, std::move(r->body)};
  }
}

std::string khoaFmtErr(const char* lead, int status) {
  return std::string(lead) + " (HTTP " + std::to_string(status) + ")";
}

}  // namespace

// ---- the key file ----

Status saveAPIKeys(const std::vector<ApiKey>& keys) {
  std::error_code ec;
  if (fs::create_directories(stateDir(), ec)) ::chmod(stateDir().c_str(), 0755);
  if (ec) return Err("tạo " + stateDir() + ": " + ec.message());
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& k : keys) {
    nlohmann::ordered_json j{{"id", k.ID}, {"provider", k.Provider}, {"key", k.Key}};
    if (!k.Label.empty()) j["label"] = k.Label;
    if (!k.BaseURL.empty()) j["base_url"] = k.BaseURL;
    if (!k.Model.empty()) j["model"] = k.Model;
    if (!k.Added.empty()) j["added"] = k.Added;
    arr.push_back(std::move(j));
  }
  return fsx::GhiJSONChac(apiKeysPath(), arr, 0600);
}

// ---- the managed block ----

std::string buildAPIKeyBlock(const std::vector<ApiKey>& keys) {
  if (keys.empty()) return "";
  std::string out = std::string(kKhoiBatDau) + "\n";
  auto rows = apiKeyProviders();
  bool anyCompat = false;
  for (const auto& row : rows) {
    if (row.compat == "1") continue;
    std::string sec;
    for (const auto& k : keys) {
      if (k.Provider != row.key) continue;
      sec += "  - api-key: \"" + yamlEscape(k.Key) + "\"\n";
      sec += "    prefix: \"" + MaNgan("key:" + k.ID) + "\"\n";
    }
    if (!sec.empty()) out += row.field + ":\n" + sec;
  }
  for (const auto& k : keys)
    if (isCompatProvider(k.Provider)) anyCompat = true;
  if (anyCompat) {
    RotateState r = loadRotate();
    out += "openai-compatibility:\n";
    for (const auto& k : keys) {
      if (!isCompatProvider(k.Provider)) continue;
      out += "  - name: \"cpa-" + k.ID + "\"\n";
      out += "    prefix: \"" + MaNgan("key:" + k.ID) + "\"\n";
      out += "    base-url: \"" + yamlEscape(k.BaseURL) + "\"\n";
      out += "    api-key-entries:\n";
      out += "      - api-key: \"" + yamlEscape(k.Key) + "\"\n";
      out += "    models:\n";
      for (const auto& m : modelsKhoiKhoa(k, r)) {
        out += "      - name: \"" + yamlEscape(m) + "\"\n";
        out += "        alias: \"" + yamlEscape(m) + "\"\n";
      }
    }
  }
  out += std::string(kKhoiKetThuc) + "\n";
  return out;
}

std::string stripAPIKeyBlock(const std::string& text) {
  auto a = text.find(kKhoiBatDau);
  if (a == std::string::npos) return text;
  std::string before = text.substr(0, a);
  while (!before.empty() && before.back() == '\n') before.pop_back();
  before += "\n";
  auto b = text.find(kKhoiKetThuc, a);
  if (b == std::string::npos) return before;
  size_t end = b + std::string(kKhoiKetThuc).size();
  if (end < text.size() && text[end] == '\n') ++end;
  return before + text.substr(end);
}

namespace {
KetQuaKhoi ghiKhoiKhoaDaKhoa(const std::vector<ApiKey>& keys) {
  KetQuaKhoi out;
  const std::string path = cpaConfig();
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto raw = fsx::DocFile(path);
  if (!raw.ok()) {
    out.err = raw.error();
    return out;
  }
  const std::string& old = *raw;
  // A start marker without its end: the rest of the file goes with the
  // block, so the file is kept aside first.
  if (auto a = old.find(kKhoiBatDau); a != std::string::npos && old.find(kKhoiKetThuc, a) == std::string::npos) {
    char stamp[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    if (auto st = fsx::GhiChac(path + ".bak-" + stamp, old, 0600); !st.ok()) {
      out.err = st;
      return out;
    }
  }
  std::string text = stripAPIKeyBlock(old);
  std::string block = buildAPIKeyBlock(keys);
  if (!block.empty()) {
    if (text.empty() || text.back() != '\n') text += "\n";
    text += "\n" + block;
  }
  if (text == old) return out;
  out.compat = old.find("openai-compatibility:") != std::string::npos ||
               block.find("openai-compatibility:") != std::string::npos;
  out.err = fsx::GhiChac(path, text, 0600);
  out.changed = out.err.ok();
  return out;
}
}  // namespace

KetQuaKhoi ghiKhoiKhoa(const std::vector<ApiKey>& keys) {
  std::lock_guard lk(muKhoi());
  return ghiKhoiKhoaDaKhoa(keys);
}

Status syncAPIKeysToConfig() {
  std::lock_guard lk(muKhoi());
  return ghiKhoiKhoaDaKhoa(loadAPIKeys()).err;
}

// ---- adding and deleting keys ----

Result<std::string> addAPIKey(const std::string& providerIn, const std::string& keyIn, const std::string& label,
                              const std::string& baseIn, const std::string& modelIn) {
  const std::string provider = TrimSpace(providerIn), key = TrimSpace(keyIn);
  std::string base = TrimSpace(baseIn), model = TrimSpace(modelIn);
  if (apiKeyFieldOf(provider).empty()) return Err("nhà cung cấp " + khoaQuoted(provider) + " không nhận API key");
  if (key.empty()) return Err("chưa nhập API key");
  if (key.find_first_of(" \t\r\n\"'") != std::string::npos)
    return Err("API key không hợp lệ (có khoảng trắng/ký tự lạ)");
  if (isCompatProvider(provider)) {
    ProviderPreset p = providerPreset(provider);
    if (!p.custom) {
      base = p.baseURL;
      model = p.model;
    }
    if (base.empty() || model.empty()) return Err("nhà này cần base-url + tên model");
    if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0)
      return Err("base-url phải bắt đầu http:// hoặc https://");
    // config.yaml would take a control character as part of the text.
    if (coKyTuDieuKhien(base) || coKyTuDieuKhien(model)) return Err("base-url hoặc tên model có ký tự điều khiển");
  } else {
    base.clear();
    model.clear();
  }
  const std::string id = provider + "-" + khoaHex(provider + ":" + key + ":" + base + ":" + model).substr(0, 8);
  {
    std::lock_guard lk(muKhoa());
    auto keys = docAPIKeys();
    if (!keys.ok()) return Err(kErrKhoaKhongDoc);
    for (const auto& k : *keys)
      if (k.ID == id) return Err("khoá này đã có trong kho rồi");
    keys->push_back(ApiKey{id, provider, key, TrimSpace(label), base, model, nowLocalRFC3339()});
    if (auto st = saveAPIKeys(*keys); !st.ok()) return st.error();
  }
  if (auto st = syncAPIKeysToConfig(); !st.ok()) return st.error();
  if (provider == "claude") {
    auto chosen = datMacDinhClaude(id);
    if (!chosen.ok()) {
      (void)deleteAPIKey(id);
      xoaDemKhoa(id);
      return Err("không thêm được khoá Claude: " + chosen.error().msg);
    }
    return std::string();
  }
  return model;
}

Status deleteAPIKey(const std::string& idIn) {
  const std::string id = TrimSpace(idIn);
  if (id.empty()) return Err("thiếu id khoá");
  {
    std::lock_guard lk(muKhoa());
    auto keys = docAPIKeys();
    if (!keys.ok()) return Err(kErrKhoaKhongDoc);
    std::vector<ApiKey> keep;
    for (auto& k : *keys)
      if (k.ID != id) keep.push_back(std::move(k));
    if (keep.size() == keys->size()) return Err("không thấy khoá " + khoaQuoted(id));
    if (auto st = saveAPIKeys(keep); !st.ok()) return st;
  }
  xoaDemKhoa(id);
  return syncAPIKeysToConfig();
}

// ---- catalogues ----

void datDanhMucGoi(DanhMucGoiFn fn) {
  std::lock_guard lk(dm().mu);
  dm().goi = std::move(fn);
}

bool diaChiNhayCam(std::span<const uint8_t> ip) {
  if (ip.size() == 4) {
    if (ip[0] == 169 && ip[1] == 254) return true;              // link-local, metadata included
    if (ip[0] == 224 && ip[1] == 0 && ip[2] == 0) return true;  // link-local multicast
    return false;
  }
  if (ip.size() != 16) return true;
  // An IPv4 address in IPv6 form is judged as itself.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, mapped)) return diaChiNhayCam(ip.subspan(12));
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (ip[0] == 0xff && ip[1] == 0x02) return true;           // ff02::/16
  static const uint8_t meta[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  return std::equal(ip.begin(), ip.end(), meta);
}

Status chanDiaChiNhayCam(const std::string& hostPort) {
  std::string host;
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find("]:");
    if (close == std::string::npos) return Err("địa chỉ lạ");
    host = hostPort.substr(1, close - 1);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos || hostPort.find(':') != colon) return Err("địa chỉ lạ");
    host = hostPort.substr(0, colon);
  }
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1)
    return diaChiNhayCam(std::span<const uint8_t>(buf, 4)) ? Err("địa chỉ bị chặn") : Status::Ok();
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1)
    return diaChiNhayCam(std::span<const uint8_t>(buf, 16)) ? Err("địa chỉ bị chặn") : Status::Ok();
  return Status::Ok();
}

std::string anthropicBase() {
  const char* o = std::getenv("JUV_CPA_BASE_ANTHROPIC");
  if (o && (std::string(o).rfind("http://127.0.0.1:", 0) == 0 || std::string(o).rfind("http://localhost:", 0) == 0))
    return o;
  return kAnthropicBase;
}

std::string danhMucDir() { return fsx::Join({stateDir(), "danh_muc_nha"}); }

bool coDanhMuc(const ApiKey& k) {
  return (isCompatProvider(k.Provider) && !TrimSpace(k.BaseURL).empty()) || k.Provider == "claude";
}

std::vector<std::string> docDanhMuc(const std::string& body) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  std::set<std::string> seen;
  auto add = [&](const nlohmann::json& v) {
    if (!v.is_string() || out.size() >= kDanhMucToiDa) return;
    std::string id = TrimSpace(v.get<std::string>());
    if (id.empty() || id.size() > kDanhMucIDMax || !seen.insert(id).second) return;
    out.push_back(id);
  };
  if (auto it = j.find("data"); it != j.end() && it->is_array())
    for (auto& e : *it)
      if (e.is_object())
        if (auto f = e.find("id"); f != e.end()) add(*f);
  if (auto it = j.find("models"); it != j.end() && it->is_array())
    for (auto& e : *it) {
      if (!e.is_object()) continue;
      auto n = e.find("name");
      if (n != e.end() && n->is_string() && !n->get<std::string>().empty())
        add(*n);
      else if (auto f = e.find("id"); f != e.end())
        add(*f);
    }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> DanhMucKhoa(const ApiKey& k) {
  std::string base = TrimSpace(k.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = "/models";
  if (k.Provider == "claude" && base.empty()) {
    base = anthropicBase();
    path = "/models?limit=1000";
  }
  std::string scheme = khoaScheme(base);
  if ((scheme != "http" && scheme != "https") || khoaHostCua(base).empty() || coKyTuDieuKhien(base))
    return Err("base-url không hợp lệ");
  DanhMucGoiFn goi;
  {
    std::lock_guard lk(dm().mu);
    goi = dm().goi;
  }
  auto r = goi ? goi(base + path, k.Key, kDanhMucHan) : danhMucGoiMang(base + path, k.Key, kDanhMucHan);
  if (!r.ok()) return r.error();
  int s = r->status;
  if (s == 401 || s == 403) return Err(khoaFmtErr("nhà từ chối khoá", s));
  if (s >= 200 && s <= 299) return docDanhMuc(r->body);
  if (s == 400 || s == 404 || s == 405 || s == 410) return std::vector<std::string>{};
  return Err(khoaFmtErr("nhà trả lỗi", s));
}

std::vector<std::string> danhMucDemCuaKhoa(const std::string& id) {
  {
    std::lock_guard lk(dm().mu);
    if (auto it = dm().ram.find(id); it != dm().ram.end()) return it->second.IDs;
  }
  auto d = docDemDia(id);
  if (!d) return {};
  std::lock_guard lk(dm().mu);
  auto& slot = dm().ram[id];
  if (slot.IDs.empty() && slot.Luc == std::chrono::system_clock::time_point{}) slot = *d;
  return slot.IDs;
}

Status lamMoiKhoa(const ApiKey& k, bool force) {
  if (!coDanhMuc(k)) return Status::Ok();
  std::shared_ptr<DangLam> mine;
  {
    std::unique_lock lk(dm().mu);
    auto it = dm().ram.find(k.ID);
    if (it != dm().ram.end() && !force && !it->second.Cu &&
        std::chrono::system_clock::now() - it->second.Luc < kDanhMucTuoi)
      return Status::Ok();
    if (auto d = dm().dang.find(k.ID); d != dm().dang.end()) {
      auto other = d->second;
      lk.unlock();
      std::unique_lock wl(other->mu);
      other->cv.wait(wl, [&] { return other->xong; });
      return Status::Ok();
    }
    mine = std::make_shared<DangLam>();
    dm().dang[k.ID] = mine;
  }
  auto xong = [&] {
    {
      std::lock_guard lk(dm().mu);
      dm().dang.erase(k.ID);
    }
    std::lock_guard wl(mine->mu);
    mine->xong = true;
    mine->cv.notify_all();
  };
  auto r = DanhMucKhoa(k);
  auto luc = std::chrono::system_clock::now();
  std::optional<DanhMucDem> prev;
  {
    std::lock_guard lk(dm().mu);
    if (auto it = dm().ram.find(k.ID); it != dm().ram.end()) prev = it->second;
  }
  if (!prev) prev = docDemDia(k.ID);
  if (!r.ok()) {
    if (prev) {
      prev->Cu = true;
      std::lock_guard lk(dm().mu);
      dm().ram[k.ID] = *prev;
    }
    xong();
    return r.error();
  }
  DanhMucDem d{*r, luc, false};
  {
    std::lock_guard lk(dm().mu);
    dm().ram[k.ID] = d;
  }
  ghiDemDia(k.ID, d);
  xong();
  return Status::Ok();
}

void LamMoiDanhMucKhoa(const std::string& id, const std::function<void(std::function<void()>)>& go) {
  for (const auto& k : loadAPIKeys())
    if (k.ID == id) {
      if (go) go([k] { (void)lamMoiKhoa(k, false); });
      return;
    }
}

void LamMoiDanhMucMoiKhoa(const std::function<void(std::function<void()>)>& go) {
  for (const auto& k : loadAPIKeys())
    if (isCompatProvider(k.Provider) || k.Provider == "claude") LamMoiDanhMucKhoa(k.ID, go);
}

void LamMoiDanhMucThieuCho(const std::function<void(std::function<void()>)>& go) {
  // Keys with a known catalogue refresh behind the caller; the caller waits
  // only for those that have none yet.
  struct Cho {
    std::mutex mu;
    std::condition_variable cv;
    int con = 0;
  };
  auto cho = std::make_shared<Cho>();
  for (const auto& k : loadAPIKeys()) {
    if (!coDanhMuc(k)) continue;
    if (!danhMucDemCuaKhoa(k.ID).empty()) {
      if (go) go([k] { (void)lamMoiKhoa(k, false); });
      continue;
    }
    {
      std::lock_guard l(cho->mu);
      ++cho->con;
    }
    auto xong = [cho] {
      std::lock_guard l(cho->mu);
      if (--cho->con == 0) cho->cv.notify_all();
    };
    if (go) {
      go([k, xong] {
        (void)lamMoiKhoa(k, false);
        xong();
      });
    } else {
      (void)lamMoiKhoa(k, false);
      xong();
    }
  }
  std::unique_lock l(cho->mu);
  cho->cv.wait(l, [&] { return cho->con == 0; });
}

void xoaDemKhoa(const std::string& id) {
  {
    std::lock_guard lk(dm().mu);
    dm().ram.erase(id);
  }
  if (danhMucTepDuoc(id)) {
    std::error_code ec;
    fs::remove(danhMucTep(id), ec);
  }
}

// ---- Claude keys ----

PhienBanClaude phienBanClaude(const std::string& id) {
  PhienBanClaude out;
  size_t i = 0;
  while (i < id.size()) {
    if (!std::isdigit(static_cast<unsigned char>(id[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < id.size() && std::isdigit(static_cast<unsigned char>(id[j]))) ++j;
    std::string run = id.substr(i, j - i);
    i = j;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(run.c_str(), &end, 10);
    if (errno == ERANGE || run.size() > 20) continue;
    if (run.size() >= 8)
      out.ngay = v;
    else
      out.so.push_back(v);
  }
  return out;
}

bool moiHon(const std::string& a, const std::string& b) {
  PhienBanClaude va = phienBanClaude(a), vb = phienBanClaude(b);
  size_t n = std::max(va.so.size(), vb.so.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long long x = i < va.so.size() ? va.so[i] : 0, y = i < vb.so.size() ? vb.so[i] : 0;
    if (x != y) return x > y;
  }
  if (va.ngay == vb.ngay) return a > b;
  return va.ngay > vb.ngay;
}

std::string ChonModelMacDinhClaude(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids)
    if (ToLower(TrimSpace(id)).rfind("claude", 0) == 0) kept.push_back(id);
  if (kept.empty()) return "";
  for (const char* fam : {"haiku", "sonnet"}) {
    std::string best;
    for (const auto& id : kept) {
      if (ToLower(id).find(fam) == std::string::npos) continue;
      if (best.empty() || moiHon(id, best)) best = id;
    }
    if (!best.empty()) return best;
  }
  std::sort(kept.begin(), kept.end());
  return kept.front();
}

Result<std::string> datMacDinhClaude(const std::string& id) {
  std::optional<ApiKey> key;
  for (const auto& k : loadAPIKeys())
    if (k.ID == id) key = k;
  if (!key || key->Provider != "claude") return Err("không thấy khoá Claude " + khoaQuoted(id));
  if (auto st = lamMoiKhoa(*key, true); !st.ok())
    return Err("không đồng bộ được danh mục model Claude: " + st.error().msg);
  std::string chosen = ChonModelMacDinhClaude(danhMucDemCuaKhoa(id));
  if (chosen.empty()) return Err("danh mục model Claude rỗng — không chọn được model mặc định");
  std::lock_guard lk(muKhoa());
  auto keys = docAPIKeys();
  if (!keys.ok()) return Err(kErrKhoaKhongDoc);
  for (auto& k : *keys)
    if (k.ID == id) k.Model = chosen;
  if (auto st = saveAPIKeys(*keys); !st.ok()) return st.error();
  return chosen;
}

Status applyModel(int port, const std::string& modelIn) {
  std::string model = TrimSpace(modelIn);
  if (model.empty()) return Status::Ok();
  LocalCfg c = readCfg(port);
  c.Model = model;
  if (auto st = writeCfg(c, port); !st.ok()) return st;
  if (MarkerRead mk = readMarker(); mk.ok) {
    mk.m.Model = model;
    (void)writeMarker(mk.m);
  }
  return Status::Ok();
}

}  // namespace juv::cpa
