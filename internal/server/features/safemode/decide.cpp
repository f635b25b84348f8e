// The per-chat decision before an agent starts, the warning table the
// conversation list shows, the markers a settings save writes, the safe
// set-up of the WebAssembly persona agent and its memory commands, and the
// UI-source test of the safe-mode API.
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/notice.h"
#include "internal/safegate/wasmstate.h"
#include "internal/server/core/ws_origin.h"
#include "internal/server/features/safemode/safemode.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// A request body served in process.
class ThanChuoi final : public httpd::BodySource {
 public:
  explicit ThanChuoi(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::string& out, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    out.append(s_, off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string cutStr(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

Result<SafeDecision, Error> Safemode::safeModeForConv(int64_t conv) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return Error(safegate::BocKhongXacNhan(cfg.error().msg));
  const std::string id = std::to_string(conv);
  // One cloud request per decision, shared by both callbacks.
  std::optional<SafeTTCloud> tt;
  auto layTT = [&]() -> const SafeTTCloud& {
    if (!tt) tt = safeTrangThaiCloud(conv);
    return *tt;
  };
  safegate::QuyetOpts o;
  o.ConfigDir = *cfg;
  o.ConvID = id;
  o.Keys = hooks_.khoa();
  o.Now = [] { return std::chrono::system_clock::now(); };
  o.Server = [&]() -> Result<safegate::NguonKetQua> {
    const SafeTTCloud& t = layTT();
    if (t.err) return Err(*t.err);
    return safegate::NguonKetQua{t.safe, t.blob};
  };
  o.EverSafe = [&] { return safegate::EverCo(*cfg, id) || layTT().ever; };
  const std::string cfgDir = *cfg;
  o.GiaiPhong = [cfgDir, id] { (void)safegate::EverXoa(cfgDir, id); };
  auto r = safegate::QuyetSafe(o);
  if (!r.ok()) return Error(r.error());
  safeDatCanhBao(conv, r->CanhBao);
  return SafeDecision{r->Safe, r->CanhBao};
}

Result<SafeDecision> Safemode::forConv(int64_t conv) { return safeModeForConv(conv); }

std::string Safemode::canhBaoCua(int64_t conv) {
  std::lock_guard l(canhBaoMu_);
  auto it = canhBao_.find(conv);
  return it == canhBao_.end() ? "" : it->second;
}

void Safemode::safeDatCanhBao(int64_t conv, const std::string& text) {
  std::lock_guard l(canhBaoMu_);
  if (text.empty()) {
    canhBao_.erase(conv);
  } else {
    canhBao_[conv] = text;
  }
}

std::vector<std::string> Safemode::thongBaoScript(int64_t conv) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok() || conv <= 0) return {};
  return safegate::DocThongBaoScript(*cfg, std::to_string(conv), 3);
}

bool Safemode::safeCoDauVetCucBo(int64_t conv) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return false;
  const std::string id = std::to_string(conv);
  if (auto in = safegate::DocIntent(*cfg, id); in.ok() && *in) return true;
  return safegate::EverCo(*cfg, id);
}

void Safemode::ghiTuSettings(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  auto cfg = hooks_.configDir();
  if (!j.is_object() || !cfg.ok()) return;
  auto mods = j.find("modules");
  if (mods == j.end() || !mods->is_object()) return;
  auto safe = mods->find("__safe");
  if (safe == mods->end() || !safe->is_object()) return;
  auto convs = safe->find("conv");
  if (convs == safe->end() || !convs->is_object()) return;
  // A save turns chats safe, never back: false and bad ids are skipped.
  for (const auto& [k, v] : convs->items()) {
    if (!v.is_boolean() || !v.get<bool>() || !safegate::ConvHopLe(k)) continue;
    (void)safegate::GhiIntent(*cfg, k);
    (void)safegate::EverGhi(*cfg, k);
    safeBatTrenMayChu(k);
  }
}

Result<std::string> Safemode::juvBin() {
  auto p = platform::SelfExePath();
  if (!p.ok()) return p.error();
  std::error_code ec;
  auto r = std::filesystem::canonical(*p, ec);
  if (ec) return Err(fmt::format("{}: {}", *p, ec.message()));
  return r.string();
}

bool Safemode::laSafeError(const Error& e) { return e.is(KindSafeError); }

bool Safemode::laErrKhongXacNhan(const Error& e) { return e.is(safegate::KindKhongXacNhan); }

Result<AgentSafe> Safemode::safeWasmCauHinh(const std::string& conv, const std::string& cwd) {
  auto juv = juvBin();
  if (!juv.ok()) return juv.error();
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return cfg.error();
  auto otp = hooks_.otpDaDat;
  const std::string cfgDir = *cfg, juvPath = *juv;
  std::function<Result<safegate::Ctx>()> nap = [cfgDir, conv, cwd, juvPath, otp]() -> Result<safegate::Ctx> {
    safegate::NapOpts o;
    o.ConfigDir = cfgDir;
    o.AgentID = "keppox";
    o.ConvID = conv;
    o.Cwd = cwd;
    o.JuvBin = juvPath;
    o.Keys = safegate::KhoaNhung();
    o.OTPDaDat = otp;
    return safegate::NapCtx(o);
  };
  auto c = nap();
  if (!c.ok()) return c.error();
  auto dir = safegate::ThuMucWasmState(cfgDir, conv);
  if (!dir.ok()) return dir.error();
  (void)safegate::MemDatLaiPhien(cfgDir, conv);
  (void)safegate::GoCoDirty(*c);
  AgentSafe a;
  a.StateDir = *dir;
  a.Nap = std::move(nap);
  return a;
}

Status safeMemGoi(const httpd::Handler& routes, const safegate::LenhAn& l, const std::string& conv,
                  const std::function<Status(std::string_view)>& out) {
  if (!routes) return Err("host chưa sẵn sàng");
  const std::string q = "conv_id=" + queryEscape(conv);
  httpd::Request r;
  std::string body;
  if (l.Mem == "counter") {
    r.method = "GET";
    r.target = "/api/zidori/counter?" + q;
  } else if (l.Mem == "entries") {
    r.method = "GET";
    r.target = "/api/zidori/entries?" + q + "&format=text";
    if (l.MemLimit > 0) r.target += "&limit=" + std::to_string(l.MemLimit);
  } else if (l.Mem == "tree") {
    r.method = "GET";
    r.target = "/api/zidori/tree?" + q;
  } else if (l.Mem == "save") {
    r.method = "POST";
    r.target = "/api/zidori/save-flat";
    r.header.Set("Content-Type", "application/json");
    nlohmann::ordered_json entry{{"prompt", l.MemPrompt}, {"answer", l.MemAnswer}, {"tags", nlohmann::json::array()}};
    nlohmann::ordered_json b{
        {"conv_id", conv},
        {"juv_entries",
         nlohmann::json::array({{{"topic_id", l.MemTopic}, {"new_entry", nlohmann::json::array({entry})}}})}};
    body = b.dump();
  } else {
    return Err("lệnh mem không được phép");
  }
  auto qpos = r.target.find('?');
  r.rawPath = r.path = r.target.substr(0, qpos);
  if (qpos != std::string::npos) r.rawQuery = r.target.substr(qpos + 1);
  r.remoteAddr = "127.0.0.1:0";
  r.host = "127.0.0.1";
  r.header.Set("Host", "127.0.0.1");
  r.contentLength = static_cast<int64_t>(body.size());
  r.SetBody(std::make_shared<ThanChuoi>(body));
  SafeGhiTam w;
  routes(w, r);
  std::string text = w.b;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (w.code < 300) return out(text + "\n");
  return Err(fmt::format("zidori trả {}: {}", w.code, cutStr(text, 300)));
}

decltype(AgentSafe::Mem) Safemode::safeMemKeppoX(const std::string& conv) {
  return [this, conv](const safegate::Ctx& c, const safegate::LenhAn& l,
                      const std::function<Status(std::string_view)>& out) -> Status {
    if (auto st = c.KiemState(); !st.ok()) return st;
    if (l.Mem == "save") {
      if (auto st = safegate::MemChoGhi(c, l.MemTopic, static_cast<int64_t>(l.MemPrompt.size() + l.MemAnswer.size()));
          !st.ok())
        return st;
    }
    return safeMemGoi(routes_, l, conv, out);
  };
}

bool safemodNguonUIHopLe(const httpd::Request& r, bool callerIsUI) {
  if (!r.header.Get("X-JUV-Conv-Key").empty()) return false;
  if (r.header.Get("X-JUV-UI") != "1") return false;
  if (!r.header.Get("Origin").empty()) return wsOriginChoPhep(r);
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (r.header.Get("Sec-Fetch-Site") == "same-origin" || callerIsUI) return wsHostTinCay(r.host);
  return false;
}

}  // namespace juv::server
