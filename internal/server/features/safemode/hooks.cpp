// The hooks through which safe mode reaches the cloud, the owner's identity,
// the trusted keys and a chat's folder; the cloud verdict of one chat with
// its fallback to the owner's settings flag; the turn-on notice.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/config/config.h"
#include "internal/juvafe/juvafe.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/sock.h"
#include "internal/server/features/safemode/safemode.h"
#include "platform/localsock.h"

namespace juv::server {

namespace {

SafeHooks hooksMacDinh(Services& s, std::function<std::string(int64_t)> spawnCwd) {
  SafeHooks h;
  h.appAPI = [](const std::string& method, const std::string& path, const std::optional<std::string>& body) {
    SafeCloudReply out;
    auto t = auth::LoadToken();
    if (!t.ok()) {
      out.status = 401;
      out.err = "cần đăng nhập";
      return out;
    }
    auto a = auth::appAPIWithDevice(method, path, t->AccessToken, auth::DeviceID(), body);
    out.body = std::move(a.body);
    out.status = a.status;
    if (a.err) out.err = a.err->msg;
    return out;
  };
  h.nguoiDung = [] {
    auto t = auth::LoadToken();
    return t.ok() ? t->user.ID : std::string();
  };
  h.otpDaDat = []() -> Result<bool> {
    auto r = auth::SafemodOTPDaDatThat();
    if (!r.ok()) return Err(r.error().msg);
    return *r;
  };
  h.khoa = [] { return safegate::KhoaNhung(); };
  h.canaryPhien = [](const std::string& conv, const std::string& agent, const std::string& cwd) {
    return juvafe::CanaryLai(agent, conv, cwd, juvafe::Opts{});
  };
  Services* sp = &s;
  // The folder the chat's agent was started in, else its project's.
  h.convCwd = [sp, spawnCwd = std::move(spawnCwd)](int64_t conv) -> std::string {
    if (!sp->core) return "";
    auto c = sp->core->GetConversation(conv);
    if (!c.ok()) return "";
    if (std::string d = spawnCwd ? spawnCwd(conv) : ""; d.find_first_not_of(" \t\r\n") != std::string::npos) return d;
    auto p = sp->core->GetProject(c->ProjectID);
    return p.ok() ? p->Cwd : "";
  };
  h.stateCloud = [](const std::string& conv) { return auth::SafemodStateThat(conv); };
  h.tieuDeChat = [sp](int64_t conv) -> std::string {
    if (!sp->core) return "";
    auto c = sp->core->GetConversation(conv);
    return c.ok() ? c->Title : "";
  };
  h.agentChat = [sp](int64_t conv) -> std::string {
    if (!sp->core) return "";
    auto c = sp->core->GetConversation(conv);
    return c.ok() ? c->AgentID : "";
  };
  h.verifiedNow = [] { return std::chrono::system_clock::now(); };
  h.fetchVerified = [sp] {
    auto a = sp->cloud.callRawBytes("GET", "/api/app/prompts/juv_safemode_verified", std::nullopt);
    SafeCloudReply out{a.body, a.status, std::nullopt};
    if (a.err) out.err = a.err->msg;
    return out;
  };
  h.configDir = [] { return config::Dir(); };
  // The host's safe socket confirms a safemod caller's chat only through
  // these registrations of the agent processes it started.
  h.dangKyPhien = [](int pid, const std::string& conv, const std::string& agent, const std::string& cwd,
                     const std::string& user) { return safegate::DangKyPhien(pid, conv, agent, cwd, user); };
  h.ghiPhienBen = [](const std::string& cfg, const std::string& conv, const std::string& agent,
                     const std::string& convDir,
                     int pid) { return safegate::GhiPhienBen(cfg, conv, agent, convDir, pid); };
  return h;
}

}  // namespace

void datHooksMacDinh(Safemode& m, Services& s, std::function<std::string(int64_t)> spawnCwd) {
  m.hooks() = hooksMacDinh(s, std::move(spawnCwd));
  m.hooks().coSettings = [&m](int64_t conv) { return m.safeCoCloud(conv); };
  m.hooks().doVersionCLI = [&m](const std::string& agent) { return m.CLIVersion(agent).value_or(""); };
  m.hooks().dangChay = [&m] { return m.SafeDangChay(); };
  m.hooks().kiemRao = [&m](const std::string& key, bool ep) {
    return m.SafeKiemRao(key, std::chrono::system_clock::now(), ep, m.hooks().canaryPhien);
  };
  // The gate's host socket: a finished script run re-checks its chat's
  // fence, a replaced socket file stops every safe chat.
  m.hooks().ngheSock = [&m](const std::string& cfg) -> Result<std::shared_ptr<void>> {
    safegate::NgheOpts o;
    o.uid = platform::OwnUid();
    o.SauRunXong = [&m](const std::string& conv) { m.sauRunXong(conv); };
    o.KhiSockBiDoi = [&m] { m.khiSockBiDoi(); };
    auto sock = safegate::NgheSockVoi(cfg, std::move(o));
    if (!sock.ok()) return sock.error();
    return std::shared_ptr<void>(std::shared_ptr<safegate::MaySock>(std::move(*sock)));
  };
}

SafeTTCloud Safemode::safeTrangThaiCloud(int64_t conv) {
  auto a = hooks_.stateCloud(std::to_string(conv));
  if (!a.err) return SafeTTCloud{a.tt.Safe, a.tt.EverSafe, a.tt.State, std::nullopt};
  if (a.status == 404) {
    auto f = hooks_.coSettings(conv);
    if (!f.ok()) return SafeTTCloud{false, false, "", f.error().msg};
    return SafeTTCloud{*f, false, "", std::nullopt};
  }
  return SafeTTCloud{false, false, "", kErrSafeCloud};
}

Result<bool> Safemode::safeCoCloud(int64_t conv) {
  auto t = auth::LoadToken();
  if (!t.ok()) return Err(kErrSafeCloud);
  auto doc = auth::GetSettings(t->AccessToken);
  if (!doc.ok()) return Err(kErrSafeCloud);
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  if (!j.is_object()) return Err(kErrSafeCloud);
  auto mods = j.find("modules");
  if (mods == j.end() || mods->is_null()) return false;
  if (!mods->is_object()) return Err(kErrSafeCloud);
  auto safe = mods->find("__safe");
  if (safe == mods->end()) return false;
  if (!safe->is_object()) return Err(kErrSafeCloud);
  auto convs = safe->find("conv");
  if (convs == safe->end() || convs->is_null()) return false;
  if (!convs->is_object()) return Err(kErrSafeCloud);
  bool out = false;
  for (const auto& [k, v] : convs->items()) {
    if (!v.is_boolean()) return Err(kErrSafeCloud);
    if (k == std::to_string(conv)) out = v.get<bool>();
  }
  return out;
}

void Safemode::safeBatTrenMayChu(const std::string& conv) {
  nlohmann::json body{{"conv", conv}, {"safe", true}};  // keys sorted
  (void)hooks_.appAPI("POST", "/api/app/safemod/state", body.dump());
}

}  // namespace juv::server
