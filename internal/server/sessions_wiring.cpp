#include "internal/server/sessions_wiring.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/spawn_sessions.h"
#include "internal/auth/client.h"
#include "internal/auth/token.h"
#include "internal/gomlog/gomlog.h"
#include "internal/installkit/agentinstall.h"
#include "internal/installkit/node.h"
#include "internal/logx/log.h"
#include "internal/manhinh/phien.h"
#include "internal/manhinh/resolver.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/seams.h"
#include "internal/server/server.h"

namespace juv::server {

namespace {

// The installed add-ons as the wrapper sees them.
class PluginsView : public agentwrapper::Plugins {
 public:
  explicit PluginsView(pluginhost::Manager* m) : m_(m) {}
  std::vector<agentwrapper::PluginInfo> List() override {
    std::vector<agentwrapper::PluginInfo> out;
    if (!m_) return out;
    for (const auto& i : m_->List()) out.push_back({i.manifest.ID, i.manifest.AgentID, i.Enabled});
    return out;
  }
  Result<agentwrapper::InvokeReply> Invoke(const std::string& id, const std::string& action,
                                           const nlohmann::json& params) override {
    if (!m_) return Err("chưa có trình quản lý plugin");
    auto r = m_->Invoke(id, action, params);
    if (!r.ok()) return r.error();
    agentwrapper::InvokeReply rep;
    rep.ok = true;
    rep.result = *r;
    return rep;
  }

 private:
  pluginhost::Manager* m_;
};

// The screen flows: the add-on switch, the flow resolver with the login and
// the cloud client, and the private Node download when "gom" is chosen.
void dungManHinh(agentspawn::Manager& m, const pluginhost::Manager* mgr) {
  gomlog::DatBat([mgr] { return rodivazBat(mgr); });
  manhinh::DatCoRodivaz([mgr] { return rodivazBat(mgr); });
  manhinh::DatBaoRoiTerm([](const std::string& lyDo) { logx::Printf("screenflow: term-loi ly_do={}", lyDo); });
  // The private Node.js runtime: where it is, and its install from the
  // signed agent-install registry when the emulator needs Node 20.
  manhinh::DatTimNode([]() -> std::optional<std::string> {
    std::string p = installkit::TimNode();
    if (p.empty()) return std::nullopt;
    return p;
  });
  manhinh::DatTaiNodeThat([]() -> Status {
    auto reg = installkit::FetchRegistry();
    if (!reg.ok() && reg.error().is(installkit::KindChuaDangNhap))
      return Err(manhinh::KindChuaDangNhap, reg.error().msg);
    if (!reg.ok()) return reg.error();
    return installkit::EnsureNodeMin(*reg, 20);
  });
  auto r = manhinh::NewHost({
      []() -> std::optional<manhinh::Login> {
        auto t = auth::LoadToken();
        if (!t.ok()) return std::nullopt;
        return manhinh::Login{t->user.ID, t->AccessToken};
      },
      [](const std::string& method, const std::string& path, const std::string& token) -> Result<manhinh::CloudReply> {
        auto a = auth::appAPIWithDevice(method, path, token, auth::DeviceID(), std::nullopt);
        if (!a.ok()) return Error(*a.err);
        return manhinh::CloudReply{a.status, a.body};
      },
  });
  m.SetManHinhResolver([r] { return r->Resolve(); });
  // Among the manager's tasks, so the server's end waits for it.
  m.Go("taiNode", [r] {
    if (r->Resolve().first == "gom") manhinh::TaiNodeNeuThieu();
  });
}

bool laSoThapPhan(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }

}  // namespace

bool rodivazBat(const pluginhost::Manager* m) {
  if (!m) return false;
  for (const auto& i : m->List())
    if (i.manifest.ID == "rodivaz") return i.Enabled;
  return false;
}

void dungAgentParts(Services& s) {
  AgentParts& p = s.agentParts;
  p.spawn = std::make_unique<agentspawn::Manager>(hostAgentRecipes());

  auto st = agentstore::Store::Open();
  if (st.ok()) {
    p.astore = std::move(st.value());
  } else {
    logx::Printf("cảnh báo: mở agents.db lỗi (sidebar fallback dò live): {}", st.error().msg);
  }

  p.spawnView = std::make_unique<agentwrapper::SpawnSessions>(*p.spawn);
  p.pluginsView = std::make_unique<PluginsView>(s.mgr);
  p.agents = std::make_unique<agentwrapper::Wrapper>(p.pluginsView.get(), p.spawnView.get(), p.astore.get());
  noiKhoiDongAgent(p, hostAgentStartSteps());

  agentspawn::Manager& m = *p.spawn;
  dungManHinh(m, s.mgr);
  m.SetStopURL(fmt::format("http://127.0.0.1:{}/api/agent-task/stop", localURLPort(s.localURL)));
  m.SetHostURL(s.localURL);
  Services* srv = &s;
  m.SetOnClose([srv](const std::string& id) {
    if (srv->agentParts.agents) srv->agentParts.agents->ClearConv(id);
    if (auto conv = soNguyen64(id)) srv->turn.load()->sessionClosed(*conv);
    srv->broadcastPtySync();
  });
  // An Enter typed into a session starts a turn.
  m.SetOnInput([srv](const std::string& id) { srv->turn.load()->markConvActiveKey(id); });
  m.SetOnLuiNhip([srv](const agentspawn::LuiNhipInfo& info) {
    if (!srv->events) return;
    nlohmann::ordered_json ev{{"type", "agent.spawn_backoff"},
                              {"conv", info.Key},
                              {"lan", info.SoLan},
                              {"ly_do", info.LyDo},
                              {"ma_thoat", info.MaThoat},
                              {"thu_lai_sau", info.ThuLaiSauS}};
    srv->events->send(ev);
  });
  // A WebAssembly agent: the runtime's virtual terminal becomes the session.
  p.agents->WasmStart = [srv](const std::string& key, const std::string& agentID, const std::string& name,
                              const std::string& cwd, bool safe) -> Status {
    WasmAgentRuntime& rt = srv->agentParts.wasmRuntime ? *srv->agentParts.wasmRuntime : WasmAgentRuntime::none();
    auto vt = rt.moTerm(key, agentID, cwd, safe);
    if (!vt.ok()) return vt.error();
    if (Status started = srv->agentParts.spawn->StartAo(key, name, agentID, *vt); !started.ok()) {
      (*vt)->Kill().ok();
      (void)(*vt)->Wait();
      rt.stop(key);
      return started;
    }
    return Status::Ok();
  };
  s.sessionRunningIDs = [srv] { return srv->agentParts.spawn->RunningIDs(); };
  s.laAgentCoKhoa = [srv](const Request& r) { return laSoThapPhan(keyCuaGiay(*srv, r.header.Get("X-JUV-Conv-Key"))); };
}

void Server::TakeOverAgentProcesses(const std::string& cfgDir) {
  if (cfgDir.empty() || !services_->agentParts.spawn) return;
  services_->agentParts.spawn->TakeOverRunRecords((std::filesystem::path(cfgDir) / "agent-procs.json").string());
}

// Loads the agents' passes from the owner's folder, so running agents keep
// their rights across a host restart.
void Server::NapGiayThongHanh() {
  std::string dir = uiNonceDir();
  if (dir.empty()) return;
  if (AgentParts& p = services_->agentParts; p.spawn)
    p.spawn->Giay().NapGiay((std::filesystem::path(dir) / "giay.json").string());
}

void Server::DonGiayMoCoi() {
  AgentParts& agentParts = services_->agentParts;
  if (!agentParts.spawn) return;
  auto running = agentParts.spawn->RunningIDs();
  int n = agentParts.spawn->Giay().DonGiayMoCoi(
      [&running](const std::string& key) { return std::find(running.begin(), running.end(), key) != running.end(); });
  if (n > 0) logx::Printf("quyen-doi: thu {} giấy thông hành mồ côi (chat không còn phiên chạy)", n);
}

}  // namespace juv::server
