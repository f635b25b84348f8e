#include "pkg/cpa/kho.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "pkg/cpa/manager.h"
#include "pkg/cpa/paths.h"

namespace juv::cpa {

namespace fs = std::filesystem;

namespace {

bool khoDuoi(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// The one-shot SHA256() looks the algorithm up on every call; short ids are
// made several times per gateway call, so the digest is fetched once.
void bamSHA256(const std::string& data, unsigned char* d) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md && EVP_Digest(data.data(), data.size(), d, nullptr, md, nullptr) == 1) return;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
}

std::string khoHex8(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  bamSHA256(data, d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Public API bases of the vendors; the hosts double as the ones a custom
// key's base URL is recognised by.
struct KhoVendor {
  const char* vendor;
  const char* env;
  const char* base;
};
constexpr KhoVendor kVendorBases[] = {
    {"groq", "JUV_CPA_BASE_GROQ", "https://api.groq.com/openai/v1"},
    {"deepseek", "JUV_CPA_BASE_DEEPSEEK", "https://api.deepseek.com"},
    {"kimi", "JUV_CPA_BASE_KIMI", "https://api.moonshot.ai/v1"},
    {"openrouter", "JUV_CPA_BASE_OPENROUTER", "https://openrouter.ai/api/v1"},
    {"openai", "JUV_CPA_BASE_OPENAI", "https://api.openai.com/v1"},
    {"xai", "JUV_CPA_BASE_XAI", "https://api.x.ai/v1"},
};

// The host of a URL in lower case, without port or user part ("" when the
// text is not an absolute http(s)-like URL).
std::string khoHost(const std::string& raw) {
  std::string u = TrimSpace(raw);
  auto sep = u.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  std::string auth = u.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string host;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return "";
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  for (unsigned char c : host)
    if (std::isspace(c) || std::iscntrl(c)) return "";
  return ToLower(host);
}

bool khoLoopback(const std::string& u) {
  if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return false;
  std::string h = khoHost(u);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

std::string khoText(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The length of the longest prefix of at most n bytes that ends on a code-point boundary.
size_t khoCatDau(const std::string& s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}
// The start of the longest suffix of at most n bytes that begins on a code-point boundary.
size_t khoCatDuoi(const std::string& s, size_t n) {
  if (n >= s.size()) return 0;
  size_t at = s.size() - n;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

// ---- provider tables ----

const std::vector<ProviderRow>& loginProviders() {
  static const std::vector<ProviderRow> rows = {
      {"antigravity", "Google / Antigravity (Gemini)", "", "", "", "", "", ""},
      {"claude", "Claude", "", "", "", "", "", ""},
      {"codex", "Codex (OpenAI)", "", "", "", "", "", ""},
      {"xai", "xAI (Grok)", "", "", "", "", "", ""},
      {"kimi", "Kimi", "", "", "", "", "", ""},
  };
  return rows;
}

std::string vendorBase(const std::string& vendor) {
  for (const auto& v : kVendorBases) {
    if (vendor != v.vendor) continue;
    const char* o = std::getenv(v.env);
    if (o && khoLoopback(o)) return o;
    return v.base;
  }
  return "";
}

std::vector<ProviderRow> apiKeyProviders() {
  return {
      {"gemini", "Gemini (Google AI Studio)", "gemini-api-key", "AIza…", "", "", "", ""},
      {"claude", "Claude (Anthropic)", "claude-api-key", "sk-ant-…", "", "", "", ""},
      {"codex", "OpenAI / Codex", "codex-api-key", "sk-…", "", "", "", ""},
      {"xai", "xAI (Grok)", "xai-api-key", "xai-…", "", "", "", ""},
      {"groq", "Groq", "openai-compatibility", "", "1", "", vendorBase("groq"), "llama-3.3-70b-versatile"},
      {"deepseek", "DeepSeek", "openai-compatibility", "", "1", "", vendorBase("deepseek"), "deepseek-chat"},
      {"kimi", "Kimi (Moonshot)", "openai-compatibility", "", "1", "", vendorBase("kimi"), "kimi-k2-0711-preview"},
      {"openrouter", "OpenRouter", "openai-compatibility", "", "1", "", vendorBase("openrouter"),
       "deepseek/deepseek-chat"},
      {"openai", "OpenAI-Compatible khác…", "openai-compatibility", "cần base-url + tên model", "1", "1", "", ""},
  };
}

std::string chuanOwner(const std::string& name) { return name == "claude" ? "anthropic" : name; }

std::string providerOwner(const std::string& provider) {
  static const std::map<std::string, std::string> owners = {
      {"antigravity", "antigravity"},
      {"gemini", "gemini"},
      {"claude", "anthropic"},
      {"codex", "openai"},
      {"xai", "xai"},
      {"kimi", "kimi"},
  };
  auto it = owners.find(provider);
  return it == owners.end() ? provider : it->second;
}

namespace {
std::optional<ProviderRow> khoHang(const std::string& provider) {
  for (auto& r : apiKeyProviders())
    if (r.key == provider) return r;
  return std::nullopt;
}
}  // namespace

std::string apiKeyFieldOf(const std::string& provider) {
  auto r = khoHang(provider);
  return r ? r->field : "";
}

bool isCompatProvider(const std::string& provider) {
  auto r = khoHang(provider);
  return r && r->compat == "1";
}

ProviderPreset providerPreset(const std::string& provider) {
  auto r = khoHang(provider);
  if (!r) return {};
  return {r->base_url, r->model, r->custom == "1"};
}

// ---- API keys ----

std::string apiKeysPath() { return fsx::Join({stateDir(), "apikeys.json"}); }

Result<std::vector<ApiKey>> docAPIKeys() {
  std::vector<ApiKey> out;
  std::error_code ec;
  if (!fs::exists(apiKeysPath(), ec)) return out;
  auto raw = fsx::DocFile(apiKeysPath());
  if (!raw.ok()) return raw.error();
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Err("apikeys.json không đọc được");
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    out.push_back(ApiKey{khoText(e, "id"), khoText(e, "provider"), khoText(e, "key"), khoText(e, "label"),
                         khoText(e, "base_url"), khoText(e, "model"), khoText(e, "added")});
  }
  return out;
}

std::vector<ApiKey> loadAPIKeys() { return docAPIKeys().value_or({}); }

std::string maskKey(const std::string& key) {
  std::string k = TrimSpace(key);
  if (k.size() > 8) return k.substr(0, khoCatDau(k, 4)) + "…" + k.substr(khoCatDuoi(k, 4));
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) out += "•";
  return out;
}

std::string niceKeyLabel(const ApiKey& k) {
  if (std::string l = TrimSpace(k.Label); !l.empty()) return l;
  if (auto r = khoHang(k.Provider); r && !r->label.empty()) return r->label;
  return k.Provider;
}

std::vector<ApiKeyView> listAPIKeys() {
  std::vector<ApiKeyView> out;
  for (const auto& k : loadAPIKeys())
    out.push_back(ApiKeyView{k.ID, k.Provider, k.Label, maskKey(k.Key), k.BaseURL, k.Model, k.Added});
  return out;
}

std::string firstCompatModel() {
  for (const auto& k : loadAPIKeys())
    if (isCompatProvider(k.Provider) && !k.Model.empty()) return k.Model;
  return "";
}

// ---- accounts ----

std::string baseFileOf(const std::string& name) {
  return khoDuoi(name, ".off") ? name.substr(0, name.size() - 4) : name;
}

std::string ownerOf(const Account& a) {
  std::string o = providerOwner(a.Provider);
  return chuanOwner(o);
}

std::vector<Account> listAccounts() {
  std::vector<Account> out;
  std::error_code ec;
  fs::directory_iterator it(cpaAuthDir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    Account a;
    a.Paused = khoDuoi(name, ".json.off");
    if (!a.Paused && !khoDuoi(name, ".json")) continue;
    a.File = name;
    if (auto raw = fsx::DocFile(it->path().string()); raw.ok()) {
      auto j = nlohmann::json::parse(*raw, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        a.Email = khoText(j, "email");
        a.Provider = khoText(j, "type");
        a.Expired = khoText(j, "expired");
        if (auto d = j.find("disabled"); d != j.end() && d->is_boolean()) a.Disabled = d->get<bool>();
        a.Project = khoText(j, "project_id");
      }
    }
    if (a.Email.empty() || a.Provider.empty()) {
      std::string stem = baseFileOf(name);
      stem.resize(stem.size() - 5);
      auto dash = stem.find('-');
      if (dash != std::string::npos && dash >= 1) {
        if (a.Provider.empty()) a.Provider = stem.substr(0, dash);
        if (a.Email.empty()) a.Email = stem.substr(dash + 1);
      }
    }
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const Account& x, const Account& y) { return x.File < y.File; });
  return out;
}

std::vector<Account> rotatableAccounts() {
  std::vector<Account> out;
  for (auto& a : listAccounts())
    if (!a.Disabled && !a.Provider.empty()) out.push_back(std::move(a));
  std::stable_sort(out.begin(), out.end(),
                   [](const Account& x, const Account& y) { return baseFileOf(x.File) < baseFileOf(y.File); });
  return out;
}

// ---- the store ----

std::string MaNgan(const std::string& fullId) { return "tk-" + khoHex8(fullId); }
std::string tienToCua(const ThanhVien& tv) { return MaNgan(tv.Ma); }
std::string moHinhCoTienTo(const ThanhVien& tv, const std::string& model) { return tienToCua(tv) + "/" + model; }

std::string BoTienTo(const std::string& model) {
  if (model.rfind("tk-", 0) != 0) return model;
  auto slash = model.find('/');
  return slash == std::string::npos ? model : model.substr(slash + 1);
}

std::string DoiModel(const std::string& pinned, const std::string& model) {
  if (pinned.rfind("tk-", 0) != 0) return model;
  auto slash = pinned.find('/');
  return slash == std::string::npos ? model : pinned.substr(0, slash + 1) + model;
}

std::string ownerCuaKhoa(const ApiKey& k) {
  if (isCompatProvider(k.Provider)) return "cpa-" + k.ID;
  return providerOwner(k.Provider);
}

std::string nhanKhoa(const ApiKey& k) { return niceKeyLabel(k) + " · " + maskKey(k.Key); }

std::vector<ThanhVien> khoThanhVien() {
  std::vector<ThanhVien> out;
  for (auto& a : rotatableAccounts()) {
    ThanhVien tv;
    tv.Ma = baseFileOf(a.File);
    tv.Loai = "acc";
    tv.Owner = ownerOf(a);
    tv.Nhan = emailOfFile(tv.Ma);
    tv.acc = std::move(a);
    out.push_back(std::move(tv));
  }
  auto keys = loadAPIKeys();
  std::stable_sort(keys.begin(), keys.end(), [](const ApiKey& x, const ApiKey& y) { return x.ID < y.ID; });
  for (auto& k : keys) {
    ThanhVien tv;
    tv.Ma = "key:" + k.ID;
    tv.Loai = "key";
    tv.Owner = ownerCuaKhoa(k);
    tv.Nhan = nhanKhoa(k);
    tv.key = std::move(k);
    out.push_back(std::move(tv));
  }
  return out;
}

std::vector<ThanhVien> khoTheoLoai(
    const std::vector<ThanhVien>& kho, const std::string& loai, const std::string& nha,
    const std::function<std::vector<ThanhVien>(const std::vector<ThanhVien>&, const std::string&)>& tierPL) {
  if (nha.rfind("pl:", 0) == 0) return tierPL ? tierPL(kho, nha) : std::vector<ThanhVien>{};
  if (loai.empty() && nha.empty()) return kho;
  std::vector<ThanhVien> out;
  for (const auto& tv : kho) {
    if (!loai.empty() && loai != tv.Loai) continue;
    if (!nha.empty()) {
      bool ok = (tv.Loai == "acc" && tv.Owner == nha) || (tv.Loai == "key" && tv.key.Provider == nha);
      if (!ok) continue;
    }
    out.push_back(tv);
  }
  return out;
}

std::string tenNhaNgan(const std::string& provider) {
  static const std::map<std::string, std::string> names = {
      {"xai", "Grok"},
      {"groq", "Groq"},
      {"kimi", "Kimi"},
      {"codex", "Codex"},
      {"claude", "Claude"},
      {"gemini", "Gemini"},
      {"openai", "OpenAI"},
      {"deepseek", "DeepSeek"},
      {"openrouter", "OpenRouter"},
      {"antigravity", "Antigravity"},
  };
  if (provider.empty()) return "Khác";
  if (auto it = names.find(provider); it != names.end()) return it->second;
  std::string s = provider;
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string nhaTuBaseURL(const std::string& baseURL) {
  std::string h = khoHost(baseURL);
  if (h.empty()) return "";
  for (const char* v : {"xai", "groq", "openrouter", "openai", "deepseek"})
    if (khoHost(vendorBase(v)) == h) return v;
  return "";
}

NhaLoai nhaCuaTV(const ThanhVien& tv) {
  if (tv.Loai == "acc") return {tv.Owner == "openai" ? "ChatGPT" : tenNhaNgan(tv.Owner), "acc"};
  std::string p = nhaTuBaseURL(tv.key.BaseURL);
  return {tenNhaNgan(p.empty() ? tv.key.Provider : p), "key"};
}

NhaLoai NhaTheoTienTo(const std::vector<ThanhVien>& kho, const std::string& prefix) {
  if (prefix.empty()) return {};
  for (const auto& tv : kho)
    if (tienToCua(tv) == prefix) return nhaCuaTV(tv);
  return {};
}
NhaLoai NhaTheoTienTo(const std::string& prefix) {
  return prefix.empty() ? NhaLoai{} : NhaTheoTienTo(khoThanhVien(), prefix);
}

std::string EmailTheoTienTo(const std::vector<ThanhVien>& kho, const std::string& prefix) {
  if (prefix.empty()) return "";
  const ThanhVien* found = nullptr;
  int n = 0;
  for (const auto& tv : kho)
    if (tienToCua(tv) == prefix) {
      found = &tv;
      ++n;
    }
  if (n != 1 || found->Loai != "acc") return "";
  return TrimSpace(found->Nhan);
}
std::string EmailTheoTienTo(const std::string& prefix) {
  return prefix.empty() ? "" : EmailTheoTienTo(khoThanhVien(), prefix);
}

std::string NhanKhoaTheoTienTo(const std::vector<ThanhVien>& kho, const std::string& prefix) {
  if (prefix.empty()) return "";
  for (const auto& tv : kho)
    if (tv.Loai == "key" && tienToCua(tv) == prefix) return niceKeyLabel(tv.key);
  return "";
}
std::string NhanKhoaTheoTienTo(const std::string& prefix) {
  return prefix.empty() ? "" : NhanKhoaTheoTienTo(khoThanhVien(), prefix);
}

Result<NguonKho> TraNguonKho(const std::vector<ThanhVien>& kho, const std::string& query) {
  std::string q = TrimSpace(query);
  if (q.empty()) return Err(kErrNguonLaGhim);
  std::string bare = q.rfind("key:", 0) == 0 ? q.substr(4) : q;
  for (const auto& tv : kho) {
    std::string tt = tienToCua(tv);
    bool hit = q == tv.Ma || q == tt || (tv.Loai == "key" && ("key:" + bare == tv.Ma || q == tv.key.ID));
    if (hit) return NguonKho{tv.Ma, tt};
  }
  return Err(kErrNguonLaGhim);
}
Result<NguonKho> TraNguonKho(const std::string& query) {
  if (TrimSpace(query).empty()) return Err(kErrNguonLaGhim);
  return TraNguonKho(khoThanhVien(), query);
}

}  // namespace juv::cpa
