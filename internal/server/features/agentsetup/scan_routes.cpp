// The agents scan a scanning agent delivers, the live probe of an agent
// program, and where the host finds an agent's program.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agents/catalog.h"
#include "internal/agentscan/config.h"
#include "internal/agentscan/detect.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/installkit/agentcli.h"
#include "internal/juvagent/stream.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/agentsetup/agentsetup.h"
#include "internal/server/features/agentsetup/spawn.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// A delivered scan lists a few programs per agent; anything bigger is not one.
constexpr size_t kIngestBodyMax = 4 << 20;
constexpr size_t kProbeBodyMax = 1 << 20;
constexpr auto kProbeTimeout = std::chrono::seconds(180);
constexpr size_t kProbeLineMax = 1 << 20;

std::string home() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

bool runnableFile(const std::string& id, const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && agentscan::ChayDuoc(home(), id, path);
}

// The program paths of the delivered scan, trimmed; empty when it does not decode.
std::map<std::string, std::string> scannedPaths() {
  std::map<std::string, std::string> out;
  auto raw = fsx::DocFile(agentscan::ScanFilePath());
  if (!raw.ok()) return out;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("agents") || !j["agents"].is_object()) return out;
  for (auto it = j["agents"].begin(); it != j["agents"].end(); ++it) {
    if (!it->is_object()) continue;
    auto p = it->find("path");
    if (p == it->end() || !p->is_string()) continue;
    std::string path = TrimSpace(p->get<std::string>());
    if (!path.empty()) out[it.key()] = path;
  }
  return out;
}

std::string ingestURL(const std::string& localURL) {
  std::string u = localURL;
  if (!u.empty() && u.back() == '/') u.pop_back();
  std::string port = agentsetup::urlPort(u);
  return "http://127.0.0.1" + (port.empty() ? "" : ":" + port) + "/api/agents-scan/ingest";
}

nlohmann::json orNull(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::string AgentSetup::resolveAgentBinPath(const std::string& id) {
  if (id == "keppo-medium") {
    if (std::string pi = seams_.persona->piBin(); !pi.empty()) return pi;
    auto r = installkit::caiPi(nullptr, false);
    return r.ok() ? *r : "";
  }
  auto cfg = agentscan::ReadConfig();
  if (auto it = cfg.find(id); it != cfg.end() && runnableFile(id, it->second.path)) return it->second.path;
  if (auto spec = agents::SpecByID(id)) {
    auto r = agentscan::detectOne(home(), *spec);
    if (r.Installed && !r.Path.empty()) return r.Path;
  }
  auto scanned = scannedPaths();
  if (auto it = scanned.find(id); it != scanned.end() && runnableFile(id, it->second)) return it->second;
  return "";
}

void AgentSetup::handleAgentsScanInfo(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  // The reply holds the ingest token.
  if (!proofOr403(w, r)) return;
  auto tok = agentscan::IngestToken();
  if (!tok.ok()) {
    writeError(w, 500, "không tạo được token ingest");
    return;
  }
  writeJSON(
      w, 200,
      nlohmann::ordered_json{
          {"scan_file", agentscan::ScanFilePath()}, {"ingest_url", ingestURL(s_.localURL)}, {"ingest_token", *tok}});
}

void AgentSetup::handleAgentsScanStatus(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  if (!proofOr403(w, r)) return;
  writeJSON(w, 200, agentscan::Snapshot());
}

void AgentSetup::handleAgentsScanProfiles(ResponseWriter& w, Request&) {
  if (!s_.requireAuth(w)) return;
  nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
  for (const auto& [id, p] : agentscan::DefaultFlagProfiles()) profiles[id] = p.ToJSON();
  writeJSON(w, 200, nlohmann::ordered_json{{"profiles", std::move(profiles)}});
}

void AgentSetup::handleAgentsScanAck(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  if (!proofOr403(w, r)) return;
  agentscan::MarkSeen();
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void AgentSetup::handleAgentsScanReset(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  if (!proofOr403(w, r)) return;
  agentscan::Reset();
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void AgentSetup::handleAgentsScanIngest(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) {
    writeError(w, 403, "chỉ nhận từ localhost");
    return;
  }
  auto raw = r.ReadAll(kIngestBodyMax);
  nlohmann::json body = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!body.is_object()) {
    writeError(w, 400, "dữ liệu không hợp lệ");
    return;
  }
  // The token as the info route made it; a refused caller creates nothing.
  auto file = fsx::DocFile(agentscan::tokenPath());
  const std::string tok = file.ok() ? TrimSpace(*file) : "";
  std::string given = body.contains("token") && body["token"].is_string() ? body["token"].get<std::string>() : "";
  if (tok.empty() || given.empty() || !sameSecretCT(given, tok)) {
    writeError(w, 403, "token không hợp lệ");
    return;
  }
  if (!body.contains("payload")) {
    writeError(w, 400, "thiếu payload JSON scan");
    return;
  }
  if (auto st = agentscan::WriteScan(body["payload"].dump()); !st.ok()) {
    writeError(w, 500, "không ghi được file scan: " + st.error().msg);
    return;
  }
  nlohmann::json check{{"ok", false}, {"error", "chưa verify"}};
  if (auto res = seams_.addons->kiemQuetAgent(); res && res->is_object() && !res->empty()) {
    for (auto it = res->begin(); it != res->end(); ++it) check[it.key()] = it.value();
  }
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  agentscan::SetIngestMeta(at, "agent-callback", check, true);
  if (s_.events)
    s_.events->send(nlohmann::ordered_json{{"type", "agents-scan.ingest"},
                                           {"at", at},
                                           {"verified_count", orNull(check, "verified_count")},
                                           {"total", orNull(check, "total")},
                                           {"ok", orNull(check, "ok")}});
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"verified_count", orNull(check, "verified_count")},
                                   {"total", orNull(check, "total")},
                                   {"agents", orNull(check, "agents")}});
}

void AgentSetup::handleAgentsScanProbeStream(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  // A probe runs a program: only the owner's UI or a caller with a key.
  if (!proofOr403(w, r)) return;
  auto raw = r.ReadAll(kProbeBodyMax);
  nlohmann::json body = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!body.is_object()) {
    writeError(w, 400, "dữ liệu không hợp lệ");
    return;
  }
  const std::string id = TrimSpace(body.value("id", ""));
  const std::string bin = resolveAgentBinPath(id);
  if (bin.empty()) {
    writeError(w, 400, "không tìm thấy agent đang sống để dò");
    return;
  }
  agentwrapper::Wrapper* agents = s_.agentParts.agents.get();
  agentwrapper::ActRequest req;
  req.Prompt = body.value("prompt", "");
  req.Stream = true;
  auto act = agents ? agents->Do(id, agentwrapper::kHeadless, &req) : agentwrapper::ActOutcome{};
  if (!agents || !act.err.ok()) {
    writeError(w, 400, "agent không có cấu hình gọi");
    return;
  }
  auto [program, args] = agentspawn::ResolveExec(bin, act.res.Args);
  execx::Cmd cmd = execx::Lenh(program, args);
  if (Status st = execx::KiemTraCmd(&cmd); !st.ok()) {
    writeError(w, 400, "không chạy được agent: " + st.error().msg);
    return;
  }
  auto send = [this](nlohmann::ordered_json ev) {
    if (s_.events) s_.events->send(ev);
  };
  std::string line = "▶ " + std::filesystem::path(bin).filename().string();
  for (const auto& a : args) line += " " + a;
  send({{"type", "agents-scan.probe"}, {"id", id}, {"line", line}});

  execx::ChayOpts o;
  o.limit = kProbeTimeout;
  o.combine = true;
  o.keep = false;
  o.maxLine = kProbeLineMax;
  o.stop = stopping_.get_token();
  o.onLine = [&](const std::string& l) {
    auto [ev, sid] = juvagent::ParseStreamLine(l);
    send({{"type", "agents-scan.probe"},
          {"id", id},
          {"line", l},
          {"kind", ev.Kind},
          {"text", ev.Text},
          {"session_id", sid}});
  };
  execx::KetQuaChay res = execx::ChayVoi(cmd.path, args, o);
  if (res.batDauLoi) {
    writeError(w, 500, "không chạy được agent: " + res.status.error().msg);
    return;
  }
  const int code = res.status.ok() ? 0 : res.code;
  send({{"type", "agents-scan.probe.done"}, {"id", id}, {"code", code}});
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", code == 0}, {"code", code}});
}

}  // namespace juv::server
