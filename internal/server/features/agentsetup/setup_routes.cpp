// The agent-setup screen's routes, the registration of an installer agent's
// program, and the scan of the machine's agent programs behind them.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agents/catalog.h"
#include "internal/agentscan/config.h"
#include "internal/agentscan/detect.h"
#include "internal/agentstore/store.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/agentsetup/agentsetup.h"
#include "internal/server/features/agentsetup/spawn.h"

namespace juv::server {

using namespace agentsetup;

namespace {

// The setup routes' bodies hold an id and a flag.
constexpr size_t kSetupBodyMax = 64 * 1024;
// A scan older than this is made again when the screen asks for its state.
constexpr auto kScanMaxAge = std::chrono::seconds(60);

const std::vector<std::string> kProbeExtraEnv{"CI=1", "TERM=dumb", "NO_COLOR=1"};

// A body that does not decode counts as empty.
nlohmann::json bodyOf(Request& r) {
  auto raw = r.ReadAll(kSetupBodyMax);
  if (!raw.ok()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::string textIn(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The id of the body, or of the query when the body gives none.
std::string agentOf(const nlohmann::json& body, const Request& r) {
  std::string id = TrimSpace(textIn(body, "agent"));
  if (id.empty()) id = TrimSpace(r.Query("agent"));
  return id;
}

bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

struct AgentSetup::StoreRef {
  agentstore::Store* st = nullptr;
  std::unique_ptr<agentstore::Store> own;
  std::string err;
  explicit operator bool() const { return st != nullptr; }
  agentstore::Store* operator->() const { return st; }
};

AgentSetup::AgentSetup(Services& s, AgentSetupSeams seams) : s_(s), seams_(seams) {}

AgentSetup::~AgentSetup() { stop(); }

void AgentSetup::stop() {
  stopping_.request_stop();
  tasks_.Stop();
}

AgentSetup::StoreRef AgentSetup::openStore() {
  StoreRef ref;
  if (s_.agentParts.astore) {
    ref.st = s_.agentParts.astore.get();
    return ref;
  }
  auto st = agentstore::Store::Open();
  if (!st.ok()) {
    ref.err = st.error().msg;
    return ref;
  }
  ref.own = std::move(*st);
  ref.st = ref.own.get();
  return ref;
}

bool AgentSetup::proofOr403(ResponseWriter& w, const Request& r) {
  if (s_.nguoiGoiCoChungMinh(r)) return true;
  tuChoiNguonLa(w);
  return false;
}

void AgentSetup::changed(const nlohmann::ordered_json& ev) {
  if (!s_.events) return;
  nlohmann::ordered_json e{{"type", "agent-setup:changed"}};
  for (auto it = ev.begin(); it != ev.end(); ++it) e[it.key()] = it.value();
  s_.events->send(e);
}

std::optional<nlohmann::json> AgentSetup::fetchSpawnSpec() {
  auto r = s_.cloud.call("GET", "/api/app/agent-spawn-spec", std::nullopt);
  if (!r.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("agents");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::vector<std::string> AgentSetup::workerEnv(const std::vector<std::string>& extra) {
  return agentWorkerEnv(hostEnv(), extra, s_.mgr ? s_.mgr->HostURL() : "");
}

std::pair<std::string, std::string> AgentSetup::testAndStore(agentstore::Store& st, const std::string& id,
                                                             const std::string& path) {
  // Configuration and module failures do not change the verdict.
  (void)agentscan::MergeAgentConfig(id, path);
  seams_.addons->batModuleAgent(id);
  auto spec = fetchSpawnSpec();
  Verdict v = spawnTestAgent(id, path, spec ? &*spec : nullptr, workerEnv(kProbeExtraEnv));
  (void)st.SetStatus(id, v.status);
  return {v.status, v.message};
}

void AgentSetup::handleAgentReg(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) {
    writeError(w, 403, "chỉ gọi được từ máy này (loopback)");
    return;
  }
  // Any program on this machine reaches loopback: the installer agent proves
  // itself with the host's command line, which sends the UI nonce.
  if (!proofOr403(w, r)) return;
  const std::string id = TrimSpace(r.Query("agent"));
  std::string path = TrimSpace(r.Query("path"));
  if (!laAgentSetup(id) && id != "commandcode" && !agents::ExtraByIDKhongGate(id)) {
    writeError(w, 400, "agent không hỗ trợ: " + id);
    return;
  }
  if (path.empty()) {
    writeError(w, 400, "thiếu path");
    return;
  }
  // A relative path would depend on the folder the host happens to run in.
  if (path[0] != '/') {
    writeError(w, 400, "path phải là đường dẫn tuyệt đối: " + path);
    return;
  }
  if (id == "codex") {
    CodexRepairResult fix = seams_.codex->chuaCodexNgoaiPrefix(path);
    if (!fix.err.empty()) {
      logx::Printf("[reg codex] {} thiếu gói nền, cài vào thư mục JUV lỗi: {}", path, fix.err);
    } else if (!fix.path.empty()) {
      logx::Printf("[reg codex] {} thiếu gói nền ⇒ đăng ký bản trong thư mục JUV {}", path, fix.path);
      path = fix.path;
    }
  }
  StoreRef st = openStore();
  if (!st) {
    writeError(w, 500, "mở agents.db lỗi: " + st.err);
    return;
  }
  if (auto ok = st->SetRegistered(id, agentDisplayName(id), path); !ok.ok()) {
    writeError(w, 500, "lưu path lỗi: " + ok.error().msg);
    return;
  }
  auto [status, msg] = testAndStore(*st.st, id, path);
  const bool checked = status == "ok";
  changed({{"agent", id}, {"checked", checked}, {"status", status}});
  nlohmann::ordered_json out{{"ok", checked}, {"agent", id}, {"path", path}, {"checked", checked}, {"status", status}};
  if (!checked) out["error"] = msg;
  writeJSON(w, 200, out);
}

void AgentSetup::handleAgentSetupSpawnTest(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  if (!proofOr403(w, r)) return;
  const std::string id = agentOf(bodyOf(r), r);
  if (!laAgentSetup(id)) {
    writeError(w, 400, "agent không hỗ trợ: " + id);
    return;
  }
  StoreRef st = openStore();
  if (!st) {
    writeError(w, 500, "mở agents.db lỗi");
    return;
  }
  auto rec = st->Get(id);
  if (!rec.ok() || rec->Path.empty()) {
    writeJSON(w, 200,
              nlohmann::ordered_json{{"ok", false},
                                     {"agent", id},
                                     {"checked", false},
                                     {"status", "fail"},
                                     {"error", "chưa đăng ký path (chưa cài?)"}});
    return;
  }
  auto [status, msg] = testAndStore(*st.st, id, rec->Path);
  const bool checked = status == "ok";
  nlohmann::ordered_json out{
      {"ok", checked}, {"agent", id}, {"path", rec->Path}, {"checked", checked}, {"status", status}};
  if (!checked) out["error"] = msg;
  writeJSON(w, 200, out);
}

void AgentSetup::handleAgentSetupUnregister(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  if (!proofOr403(w, r)) return;
  const std::string id = agentOf(bodyOf(r), r);
  if (!laAgentSetup(id)) {
    writeError(w, 400, "agent không hỗ trợ: " + id);
    return;
  }
  if (laAgentHeThong(id)) {
    writeError(w, 409, "agent hệ thống luôn bật và không thể tắt: " + agentDisplayName(id));
    return;
  }
  if (StoreRef st = openStore()) (void)st->SetUnregistered(id);
  (void)agentscan::RemoveAgentConfig(id);
  changed({{"agent", id}, {"checked", false}, {"unregistered", true}});
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"agent", id}, {"checked", false}});
}

void AgentSetup::handleAgentSetupBat(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  if (!proofOr403(w, r)) return;
  const nlohmann::json body = bodyOf(r);
  const std::string id = TrimSpace(textIn(body, "agent"));
  if (!laAgentSetup(id)) {
    writeError(w, 400, "agent không hỗ trợ: " + id);
    return;
  }
  bool on = true;
  if (auto it = body.find("bat"); it != body.end() && it->is_boolean()) on = it->get<bool>();
  StoreRef st = openStore();
  if (!st) {
    writeError(w, 500, st.err);
    return;
  }
  if (auto ok = st->SetBat(id, on); !ok.ok()) {
    writeError(w, 500, ok.error().msg);
    return;
  }
  changed({{"agent", id}, {"bat", on}});
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"agent", id}, {"bat", on}});
}

void AgentSetup::handleAgentSetupSpec(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  // Program paths and their test runs are the owner's: the UI or a caller with a key.
  if (!proofOr403(w, r)) return;
  scanAgents(true);
  nlohmann::ordered_json supported = nlohmann::ordered_json::array();
  for (const auto& id : agentSetupOrder()) {
    auto spec = agents::SpecByID(id);
    std::string name = spec && !spec->Name.empty() ? spec->Name : id;
    supported.push_back({{"id", id}, {"name", name}});
  }
  nlohmann::ordered_json records = nlohmann::ordered_json::object();
  if (StoreRef st = openStore()) {
    if (auto list = st->List(); list.ok()) {
      for (auto& rec : *list) {
        if (!laAgentSetup(rec.ID)) continue;
        // A program that was deleted since its test run no longer counts as installed.
        if ((rec.Status == "ok" || rec.Status == "unauth") && !rec.Path.empty() && !exists(rec.Path)) {
          (void)st->SetStatus(rec.ID, "fail");
          rec.Status = "fail";
        }
        records[rec.ID] = {{"path", rec.Path},
                           {"installed", rec.Installed},
                           {"checked", rec.Status == "ok"},
                           {"status", rec.Status},
                           {"bat", rec.Bat}};
      }
    }
  }
  const bool ready = seams_.persona->proxyOK();
  const nlohmann::ordered_json persona{
      {"installed", ready}, {"checked", ready}, {"status", ready ? "ok" : ""}, {"bat", ready}};
  records["keppo-mini"] = persona;
  nlohmann::ordered_json medium = persona;
  const std::string pi = seams_.persona->piBin();
  medium["path"] = pi;
  medium["pi"] = !pi.empty();
  records["keppo-medium"] = medium;

  auto spec = fetchSpawnSpec();
  nlohmann::ordered_json out{{"os", "linux"}, {"supported", std::move(supported)}};
  out["agents"] = spec ? nlohmann::ordered_json(*spec) : nlohmann::ordered_json(nullptr);
  out["records"] = std::move(records);
  out["reg_port_hint"] = s_.localURL;
  writeJSON(w, 200, out);
}

void AgentSetup::scanAgents(bool onlyWhenOld) {
  std::lock_guard lock(scanMu_);
  StoreRef st = openStore();
  if (!st) {
    logx::Printf("quét agent: mở agents.db lỗi: {}", st.err);
    return;
  }
  if (onlyWhenOld) {
    auto last = st->LastScanAt();
    // In whole seconds: a store that never scanned holds year 1, whose
    // nanosecond count overflows.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (last.ok() && now - *last <= kScanMaxAge) return;
  }
  if (auto ok = st->SaveScan(agentscan::DetectAll()); !ok.ok())
    logx::Printf("quét agent: lưu kết quả lỗi: {}", ok.error().msg);
}

std::string AgentSetup::verifyAgentInstalled(const std::string& id) {
  StoreRef st = openStore();
  if (!st) return "fail";
  auto rec = st->Get(id);
  if (!rec.ok() || rec->Path.empty()) return "fail";
  auto spec = fetchSpawnSpec();
  return spawnTestAgent(id, rec->Path, spec ? &*spec : nullptr, workerEnv(kProbeExtraEnv)).status;
}

}  // namespace juv::server
