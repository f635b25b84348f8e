// The proxy's management channel: a password made once and kept in
// owner-only files, handed to the engine alone, and the two management
// operations (credential listing, quota cooldown reset).
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/manager.h"
#include "platform/platform.h"

namespace juv::cpa {

namespace {

constexpr size_t kShortErrMax = 200;

std::string trimWS(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The reply body in short, for an error text.
std::string ngan(const std::string& body) {
  std::string t = trimWS(body);
  if (t.size() > kShortErrMax) t = t.substr(0, kShortErrMax) + "…";
  return t;
}

bool endsWith(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

std::string boJSON(const std::string& s) { return endsWith(s, ".json") ? s.substr(0, s.size() - 5) : s; }

std::vector<MgmtCred> docCreds(const nlohmann::json& arr) {
  std::vector<MgmtCred> out;
  for (const auto& c : arr) {
    if (!c.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto flag = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_boolean() && it->get<bool>();
    };
    out.push_back(
        {text("name"), text("auth_index"), text("provider"), text("status"), flag("disabled"), flag("unavailable")});
  }
  return out;
}

}  // namespace

std::string baseFileOfName(const std::string& name) {
  std::string t = trimWS(name);
  if (t.empty()) return "";
  if (auto slash = t.find_last_of("/\\"); slash != std::string::npos) t = t.substr(slash + 1);
  if (endsWith(t, ".off")) t = t.substr(0, t.size() - 4);
  return t;
}

std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::optional<std::string> scrubbedConfig(const std::string& text, const std::string& pw) {
  if (pw.empty() || text.find("secret-key: \"" + pw + "\"") == std::string::npos) return std::nullopt;
  std::vector<std::string> kept;
  bool skip = false;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find("JUV: bật Management API") != std::string::npos || trimWS(line) == "remote-management:") {
      skip = true;
    } else if (skip && (trimWS(line).empty() || line[0] == ' ' || line[0] == '\t')) {
      // part of the section
    } else {
      skip = false;
      kept.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string Manager::mgmtKeyPath() const { return fsx::Join({stateDir(), "cpa-mgmt.key"}); }
std::string Manager::mgmtEnvPath() const { return fsx::Join({stateDir(), "cpa-mgmt.env"}); }
std::string Manager::mgmtRunPath() const { return fsx::Join({stateDir(), "cpa-run.sh"}); }

Result<std::string> Manager::mgmtPassword() {
  if (auto raw = fsx::DocFile(mgmtKeyPath()); raw.ok()) {
    std::string pw = trimWS(*raw);
    if (!pw.empty()) {
      (void)ensureMgmtEnvFile(pw);
      return pw;
    }
  }
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) return Err("không lấy được số ngẫu nhiên");
  static const char* hex = "0123456789abcdef";
  std::string pw = "juv-";
  for (unsigned char c : b) {
    pw += hex[c >> 4];
    pw += hex[c & 15];
  }
  std::error_code ec;
  std::filesystem::create_directories(stateDir(), ec);
  if (ec) return Err("tạo " + stateDir() + ": " + ec.message());
  if (auto st = fsx::GhiChac(mgmtKeyPath(), pw + "\n", 0600); !st.ok()) return st.error();
  (void)ensureMgmtEnvFile(pw);
  return pw;
}

std::string Manager::mustMgmtPW() {
  auto pw = mgmtPassword();
  return pw.ok() ? *pw : "";
}

Status Manager::ensureMgmtEnvFile(const std::string& pw) {
  if (pw.empty()) return Err("trống");
  return fsx::GhiChac(mgmtEnvPath(), "MANAGEMENT_PASSWORD=" + pw + "\n", 0600);
}

Status Manager::ensureMgmtRunScript() {
  std::string s =
      "#!/bin/sh\n"
      "set -eu\n"
      "KEYFILE=" +
      shQuote(mgmtKeyPath()) +
      "\n"
      "export MANAGEMENT_PASSWORD=\"$(tr -d '\\n\\r' < \"$KEYFILE\")\"\n"
      "exec " +
      shQuote(cpaBin()) + " -config " + shQuote(cpaConfig()) + "\n";
  if (auto st = fsx::GhiChac(mgmtRunPath(), s, 0700); !st.ok()) return st;
  if (::chmod(mgmtRunPath().c_str(), 0700) != 0) return Err("chmod " + mgmtRunPath());
  return Status::Ok();
}

void Manager::ensureMgmtLaunch() {
  std::string pw = mustMgmtPW();
  if (pw.empty()) return;
  (void)ensureMgmtEnvFile(pw);
  (void)ensureMgmtRunScript();
  scrubMgmtPlaintextConfig(pw);
}

void Manager::scrubMgmtPlaintextConfig(const std::string& pw) {
  if (pw.empty()) return;
  auto raw = fsx::DocFile(cpaConfig());
  if (!raw.ok()) return;
  if (auto out = scrubbedConfig(*raw, pw)) (void)fsx::GhiChac(cpaConfig(), *out, 0600);
}

Result<HttpReply> Manager::mgmtGet(const std::string& path) {
  auto pw = mgmtPassword();
  if (!pw.ok()) return pw.error();
  return mgmtHTTPDo("GET", mgmtBaseURL() + path, *pw, std::nullopt);
}

Result<HttpReply> Manager::mgmtPost(const std::string& path, const nlohmann::json& body) {
  auto pw = mgmtPassword();
  if (!pw.ok()) return pw.error();
  return mgmtHTTPDo("POST", mgmtBaseURL() + path, *pw, body.dump());
}

Result<std::vector<MgmtCred>> Manager::mgmtListCreds() {
  for (const char* path : {"/v8/management/credentials", "/v0/management/auth-files"}) {
    auto r = mgmtGet(path);
    if (!r.ok()) return r.error();
    if (r->status == 404) continue;
    if (r->status != 200) return Err(std::string("management ") + path + " → HTTP " + std::to_string(r->status));
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      if (auto f = j.find("files"); f != j.end() && f->is_array()) {
        auto list = docCreds(*f);
        if (!list.empty()) return list;
      }
    }
    if (j.is_discarded() || !j.is_array()) return std::vector<MgmtCred>{};
    return docCreds(j);
  }
  return Err(kErrMgmtTat);
}

Result<std::string> Manager::mgmtAuthIndexCuaTep(const std::string& file) {
  std::string name = baseFileOfName(file);
  auto creds = mgmtListCreds();
  if (!creds.ok()) return creds.error();
  for (const auto& c : *creds) {
    bool match = c.Name == name || boJSON(c.Name) == boJSON(name);
    if (match && !c.AuthIndex.empty()) return c.AuthIndex;
  }
  return Err("không thấy auth_index cho " + name);
}

Status Manager::mgmtResetQuota(const std::string& authIndex) {
  std::string idx = trimWS(authIndex);
  if (idx.empty()) return Err("thiếu auth_index");
  nlohmann::json body{{"auth_index", idx}};
  auto r = mgmtPost("/v8/management/routing/cooldown/reset", body);
  if (!r.ok()) return r.error();
  if (r->status == 404) {
    r = mgmtPost("/v0/management/reset-quota", body);
    if (!r.ok()) return r.error();
    if (r->status == 404) return Err(kErrMgmtTat);
  }
  if (r->status == 200) return Status::Ok();
  return Err("reset-quota HTTP " + std::to_string(r->status) + ": " + ngan(r->body));
}

Status Manager::damBaoMgmt() {
  std::lock_guard lk(mgmtDamBaoMu_);
  if (mgmtDamBaoXong_) {
    if (mgmtListCreds().ok()) return Status::Ok();
    mgmtDamBaoXong_ = false;
  }
  ensureMgmtLaunch();
  if (mgmtListCreds().ok()) {
    mgmtDamBaoXong_ = true;
    return Status::Ok();
  }
  if (reload) reload();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!portAlive()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (mgmtListCreds().ok()) {
      mgmtDamBaoXong_ = true;
      return Status::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return Err(kErrMgmtTat);
}

}  // namespace juv::cpa
