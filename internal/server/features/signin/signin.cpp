// The local side of the cloud login: status, sign-in start and callback,
// logout, recheck, the 7-minute heartbeat and the confirmation of cloud
// refusals.
#include "internal/server/features/signin/signin.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/httpd/mux.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"

namespace juv::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPendingTuoi = std::chrono::seconds(600);
constexpr auto kHoiMoiLan = std::chrono::seconds(2);
constexpr auto kNhipTick = std::chrono::seconds(5);
constexpr auto kNhipCach = std::chrono::seconds(420);
// A sign-in first asks whether the cloud answers at all, so a browser is not
// sent to a page that cannot load.
constexpr auto kHanHoiMayChu = std::chrono::seconds(4);

// The agent action log's line for a logout ("dang_xuat", nguon).
void ghiVetDangXuat(const std::string& /*nguon*/) {}

nlohmann::ordered_json needUpdateEvent(const auth::CanCapNhatInfo& n) {
  return {{"type", "auth:need_update"},
          {"ban_hien_tai", n.BanHienTai},
          {"ban_toi_thieu", n.BanToiThieu},
          {"error", n.Message},
          {"code", n.Code}};
}

nlohmann::ordered_json statusJSON(bool authed, const auth::User* user) {
  nlohmann::ordered_json j{{"authenticated", authed}};
  if (user) j["user"] = auth::userJSON(*user);
  if (auto n = auth::CloudGate.CanCapNhat()) j["need_update"] = auth::canCapNhatJSON(*n);
  return j;
}

}  // namespace

std::string nguonHTTP(const Request& r) {
  return fmt::format("{} {} ua={} referer={} từ={}", r.method, r.path, logx::Quote(r.header.Get("User-Agent")),
                     logx::Quote(r.header.Get("Referer")), r.remoteAddr);
}

std::string duongQuayVe(const Request& r) {
  std::string proto = ToLower(TrimSpace(r.header.Get("X-Forwarded-Proto")));
  // The host serves plain HTTP itself; TLS arrives only through a proxy.
  std::string scheme = (proto == "https" || proto == "http") ? proto : "http";
  return scheme + "://" + r.host + "/callback";
}

void applyMeToToken(auth::Token& t, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return;
  auto text = [&j](const char* k, std::string* out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  std::string access, avatar;
  std::vector<std::string> roles;
  if (!text("access_token", &access) || !text("avatar", &avatar)) return;
  if (auto it = j.find("roles"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& e : *it) {
      if (!e.is_string()) return;
      roles.push_back(e.get<std::string>());
    }
  }
  if (!access.empty()) t.AccessToken = access;
  t.user.Roles = roles;
  if (!avatar.empty()) t.user.Avatar = avatar;
}

std::string lyDoTuChoi(const auth::Token& t, int) {
  auto h = auth::HetHanCucBo(t.AccessToken, std::time(nullptr));
  return h.ok && h.het ? "phiên hết hạn" : "phiên bị thu hồi";
}

// Logins started here and not yet brought back, by state.
struct Signin::Pending {
  // Nested, not file-local: a member of a file-local type draws a warning
  // once the file is compiled in a batch.
  struct Auth {
    auth::PKCE pkce;
    std::string redirectURI;
    Clock::time_point created;
  };
  std::mutex mu;
  std::map<std::string, Auth> byState;

  void cleanupLocked() {
    auto now = Clock::now();
    std::erase_if(byState, [now](const auto& kv) { return now - kv.second.created > kPendingTuoi; });
  }
};

Signin::Signin(Services& svc, LoginFollowUps& sauDangNhap)
    : s(svc), sauDangNhap_(sauDangNhap), pending_(std::make_unique<Pending>()) {
  auth::SetKhiTokenBiTuChoi([this](const std::string& nguon) { baoTuChoi(nguon); });
  auth::CloudGate.SetOnRevoked([this](int) { baoTuChoi("401 token_revoked"); });
  auth::CloudGate.SetOnNeedUpdate([this](const auth::CanCapNhatInfo& n) {
    if (auto hub = this->s.events) hub->send(needUpdateEvent(n));
  });
  auth::SetGhiVetDangXuat([](const std::string& nguon) { ghiVetDangXuat(nguon); });
  heartbeat_ = std::jthread([this](std::stop_token st) {
    safego::Run("auth_handlers/startSessionHeartbeat", [this, &st] {
      auto last = Clock::now();
      while (nghi(st, std::chrono::duration_cast<std::chrono::milliseconds>(kNhipTick))) {
        auto now = Clock::now();
        if (now - last < kNhipCach) continue;
        last = now;
        nhipTimMot();
      }
    });
  });
}

Signin::~Signin() { stop(); }

void Signin::stop() {
  auth::SetKhiTokenBiTuChoi(nullptr);
  auth::CloudGate.SetOnRevoked(nullptr);
  auth::CloudGate.SetOnNeedUpdate(nullptr);
  auth::SetGhiVetDangXuat(nullptr);
  std::jthread tuChoi;
  {
    std::lock_guard<std::mutex> l(tuChoiMu);
    stopped_ = true;
    tuChoi = std::move(tuChoiThread_);
  }
  std::vector<Asker> askers;
  {
    std::lock_guard<std::mutex> l(askMu_);
    askStopped_ = true;
    askers = std::move(askers_);
  }
  heartbeat_.request_stop();
  tuChoi.request_stop();
  for (auto& a : askers) a.t.request_stop();
  // The confirmation loop takes tuChoiMu on its way out: joined without it.
  if (heartbeat_.joinable()) heartbeat_.join();
  if (tuChoi.joinable()) tuChoi.join();
  for (auto& a : askers)
    if (a.t.joinable()) a.t.join();
}

bool Signin::nghi(const std::stop_token& st, std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(lifeMu_);
  lifeCv_.wait_for(l, st, d, [] { return false; });
  return !st.stop_requested();
}

void Signin::dangNhapXong() {
  auth::CloudGate.XoaCanCapNhat();
  sauDangNhap_.dongBoTuCaiNen(true);
  sauDangNhap_.onBootInstallLoggedIn();
}

// Covers a browser that never brings the code back: asks the cloud by state
// every 2 s for up to 10 minutes.
void Signin::hoiTokenTheoState(const std::stop_token& st, const std::string& state) {
  const auto deadline = Clock::now() + kPendingTuoi;
  for (;;) {
    if (Clock::now() > deadline) return;
    if (!nghi(st, kHoiMoiLan)) return;
    Pending::Auth p;
    {
      std::lock_guard<std::mutex> l(pending_->mu);
      auto it = pending_->byState.find(state);
      if (it == pending_->byState.end()) return;
      p = it->second;
    }
    auto t = auth::ExchangeTheoState(p.redirectURI, p.pkce);
    if (t.failedWith(auth::Kind::ChuaCoMa)) continue;
    if (t.failedWith(auth::Kind::CanCapNhat)) {
      std::lock_guard<std::mutex> l(pending_->mu);
      pending_->byState.erase(state);
      return;
    }
    if (!t.ok()) return;
    {
      std::lock_guard<std::mutex> l(pending_->mu);
      pending_->byState.erase(state);
    }
    if (!auth::SaveToken(*t).ok()) return;
    auth::CloudGate.XoaCanCapNhat();
    if (auto hub = s.events) hub->send(nlohmann::ordered_json{{"type", "auth:ok"}});
    sauDangNhap_.dongBoTuCaiNen(true);
    sauDangNhap_.onBootInstallLoggedIn();
    logx::Line("[auth] đăng nhập xong theo state (trình duyệt không mang mã về)");
    return;
  }
}

int Signin::refreshRoles(auth::Token& t) {
  auto a = auth::appAPIWithDevice("GET", "/api/app/me", t.AccessToken, auth::DeviceID(), std::nullopt);
  if (!a.ok()) return 0;
  if (a.status >= 200 && a.status <= 299) {
    applyMeToToken(t, a.body);
    (void)auth::SaveToken(t);
  }
  return a.status;
}

void Signin::thuHoiPhien(int status, const std::string& nguon, const std::string& lyDo) {
  if (!auth::LoadToken().ok()) return;
  (void)auth::ClearToken(fmt::format("{} status={} lý_do={}", nguon, status, lyDo));
  if (s.events) s.events->send(nlohmann::ordered_json{{"type", "auth:revoked"}, {"ly_do", lyDo}});
}

void Signin::handleStatus(ResponseWriter& w, Request&) {
  auto t = auth::LoadToken();
  if (t.failedWith(auth::Kind::NoToken)) {
    writeJSON(w, 200, statusJSON(false, nullptr));
    return;
  }
  if (!t.ok()) {
    writeError(w, 500, "không đọc được phiên đăng nhập");
    return;
  }
  if (refreshRoles(*t) == 401) {
    if (auto n = auth::CloudGate.CanCapNhat()) {
      writeJSON(w, 200, nlohmann::ordered_json{{"authenticated", false}, {"need_update", auth::canCapNhatJSON(*n)}});
      return;
    }
    thuHoiPhien(401, "GET /api/status → /me", lyDoTuChoi(*t, 401));
    writeJSON(w, 200, nlohmann::ordered_json{{"authenticated", false}});
    return;
  }
  writeJSON(w, 200, statusJSON(true, &t->user));
}

void Signin::handleLogin(ResponseWriter& w, Request& r) {
  // Signing the host in is the owner's act in the UI.
  if (!s.laChuMayGoi(r, nullptr)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  if (auto im = auth::MayChuDangNhapImLang(kHanHoiMayChu)) {
    logx::Printf("[auth] {}", im->msg);
    writeError(w, 502, im->msg);
    return;
  }
  auto pkce = auth::NewPKCE();
  if (!pkce.ok()) {
    writeError(w, 500, "không khởi tạo được đăng nhập");
    return;
  }
  std::string redirect = duongQuayVe(r);
  {
    std::lock_guard<std::mutex> l(pending_->mu);
    pending_->cleanupLocked();
    pending_->byState[pkce->State] = Pending::Auth{*pkce, redirect, Clock::now()};
  }
  {
    std::lock_guard<std::mutex> l(askMu_);
    // Askers that have ended are joined at once; one per pending login remains.
    std::erase_if(askers_, [](const Asker& a) { return a.done->load(); });
    if (!askStopped_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      askers_.push_back({std::jthread([this, state = pkce->State, done](std::stop_token st) {
                           safego::Run("auth_handlers/hoiTokenTheoState", [&] { hoiTokenTheoState(st, state); });
                           done->store(true);
                         }),
                         done});
    }
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"authorize_url", auth::AuthorizeURL(redirect, *pkce)}});
}

void Signin::handleCallback(ResponseWriter& w, Request& r) {
  std::string state = r.Query("state"), code = r.Query("code");
  std::optional<Pending::Auth> p;
  {
    std::lock_guard<std::mutex> l(pending_->mu);
    auto it = pending_->byState.find(state);
    if (it != pending_->byState.end()) {
      p = it->second;
      pending_->byState.erase(it);
    }
  }
  if (!p || code.empty()) {
    httpd::Redirect(w, r, "/?error=auth_state", 302);
    return;
  }
  auto t = auth::Exchange(p->redirectURI, code, p->pkce);
  if (t.failedWith(auth::Kind::CanCapNhat)) {
    httpd::Redirect(w, r, "/?error=can_cap_nhat", 302);
    return;
  }
  if (!t.ok()) {
    logx::Printf("[auth] đổi mã đăng nhập lỗi: {}", t.error().msg);
    httpd::Redirect(w, r, "/?error=auth_exchange", 302);
    return;
  }
  if (auto st = auth::SaveToken(*t); !st.ok()) {
    logx::Printf("[auth] không lưu được token: {}", st.error().msg);
    httpd::Redirect(w, r, "/?error=auth_save", 302);
    return;
  }
  dangNhapXong();
  httpd::Redirect(w, r, "/", 302);
}

void Signin::handleLogout(ResponseWriter& w, Request& r) {
  if (s.chanGocLa(w, r)) return;
  if (!s.laChuMayGoi(r, nullptr)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  if (!auth::ClearToken(nguonHTTP(r)).ok()) {
    writeError(w, 500, "không đăng xuất được");
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"authenticated", false}});
}

void Signin::handleAuthRecheck(ResponseWriter& w, Request& r) {
  w.header().Set("Cache-Control", "no-store");
  auto t = auth::LoadToken();
  if (!t.ok()) {
    writeError(w, 401, "cần đăng nhập");
    return;
  }
  // A recheck may save the token or end the session: not for callers without proof.
  if (!s.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  int st = refreshRoles(*t);
  if (st == 401) {
    thuHoiPhien(401, "POST /api/auth/recheck → /me", lyDoTuChoi(*t, 401));
    writeJSON(w, 401, nlohmann::ordered_json{{"ok", false}, {"authenticated", false}});
    return;
  }
  if (st == 0) {
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", false}, {"error", "không gọi được máy chủ — thử lại sau"}});
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Signin::nhipTimMot() {
  auto t = auth::LoadToken();
  if (!t.ok()) return;
  auto a = auth::appAPIWithDevice("GET", "/api/app/me", t->AccessToken, auth::DeviceID(), std::nullopt);
  if (!a.ok()) return;
  if (a.status == 401) {
    if (!auth::CloudGate.CanCapNhat()) thuHoiPhien(401, "GET /api/app/me (nhịp 7')", lyDoTuChoi(*t, 401));
    return;
  }
  if (a.status >= 200 && a.status <= 299) {
    applyMeToToken(*t, a.body);
    (void)auth::SaveToken(*t);
    sauDangNhap_.dongBoTuCaiNen(false);
  }
}

void Signin::baoTuChoi(const std::string& nguon) {
  std::lock_guard<std::mutex> l(tuChoiMu);
  if (stopped_) return;
  tuChoiNguon = nguon;
  if (tuChoiDangChay) {
    tuChoiCho = true;
    return;
  }
  tuChoiDangChay = true;
  // The previous loop has marked itself stopped; it is at its very end.
  if (tuChoiThread_.joinable()) tuChoiThread_.join();
  tuChoiThread_ = std::jthread([this](std::stop_token st) {
    safego::Run("auth/baoTuChoi", [this, &st] {
      for (;;) {
        std::string src;
        {
          std::lock_guard<std::mutex> l2(tuChoiMu);
          src = tuChoiNguon;
          tuChoiCho = false;
        }
        xacNhanTuChoi(src);
        bool conChay = nghi(st, tuChoiCuaSo);
        std::lock_guard<std::mutex> l2(tuChoiMu);
        if (!conChay || !tuChoiCho) {
          tuChoiDangChay = false;
          return;
        }
      }
    });
  });
}

void Signin::xacNhanTuChoi(const std::string& nguon) {
  auto t = auth::LoadToken();
  if (!t.ok()) return;
  auto a = auth::appAPIWithDevice("GET", "/api/app/me", t->AccessToken, auth::DeviceID(), std::nullopt);
  if (!a.ok() || a.status == 0 || a.status >= 500) {
    logx::Printf("[auth] {} bị 401 nhưng /me không trả lời ({}, {}) — giữ phiên", nguon, a.err ? a.err->msg : "<nil>",
                 a.status);
    return;
  }
  if (a.status >= 200 && a.status <= 299) {
    applyMeToToken(*t, a.body);
    (void)auth::SaveToken(*t);
    logx::Printf("[auth] {} bị 401 nhưng /me 200 — giữ phiên", nguon);
    return;
  }
  if (a.status == 401 && !auth::CloudGate.CanCapNhat())
    thuHoiPhien(401, "401 " + nguon + " → /me", lyDoTuChoi(*t, 401));
}

}  // namespace juv::server
