// The remote-inject record in the settings document, the relay
// registration, the lookups and the information block with its sample text.
#include "internal/server/features/remote/remote.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

constexpr const char* kKhongDoi = "không có gì thay đổi";
constexpr int64_t kMaxWaitSecMacDinh = 1800;

// The records' level of the document, made (and any level that is no object
// replaced) when missing.
nlohmann::json& convsGhi(nlohmann::json& doc) {
  if (!doc.is_object()) doc = nlohmann::json::object();
  nlohmann::json* cur = &doc;
  for (const char* k : {"modules", "agent-chat", "conversations"}) {
    nlohmann::json& next = (*cur)[k];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  return *cur;
}

// The records' level when every level is an object; nullptr otherwise.
const nlohmann::json* convsDoc(const nlohmann::json& doc) {
  const nlohmann::json* cur = &doc;
  for (const char* k : {"modules", "agent-chat", "conversations"}) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur->is_object() ? cur : nullptr;
}
nlohmann::json* convsDoc(nlohmann::json& doc) {
  return const_cast<nlohmann::json*>(convsDoc(static_cast<const nlohmann::json&>(doc)));
}

Status loiDangNhap() {
  auto t = auth::LoadToken();
  if (!t.ok()) return Error(t.error());
  if (TrimSpace(t->AccessToken).empty()) return Err(auth::kMsgNoToken);
  return Status::Ok();
}

std::string hoac(const std::string& v, const char* mac) {
  std::string t = TrimSpace(v);
  return t.empty() ? mac : t;
}

}  // namespace

// ---- quoting and the sample text --------------------------------------------

std::string remoteArgSh(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string remoteArgPS(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "`n";
      continue;
    }
    if (c == '`' || c == '"' || c == '$') out += '`';
    out += c;
  }
  return out + "\"";
}

// The argument rules of the Windows command line, and "%" doubled for cmd.
std::string remoteArgCmd(const std::string& s) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2, '\\');
      out += "\\\"";
    } else {
      out.append(slashes, '\\');
      if (c == '%')
        out += "%%";
      else
        out += c;
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

std::string remoteInjectSampleTextRemoteSh(const std::string& agent, const std::string& device,
                                           const std::string& title, const std::string& project,
                                           const std::string& token) {
  const std::string may = hoac(device, "<tên-máy>"), ag = hoac(agent, "Agent"), tieuDe = hoac(title, "cuộc chat"),
                    duAn = hoac(project, "dự án");
  const std::string tk = TrimSpace(token).empty() ? "<token>" : token;
  const std::string title_ = "Giao việc";
  const std::string msg = "Đang có việc này phát sinh cần xử lý ngay: << nội dung giao việc >>";
  auto lenh = [&](const std::string& prefix, std::string (*q)(const std::string&)) {
    return prefix + " " + tk + " --title " + q(title_) + " " + q(msg);
  };
  std::vector<std::string> lines{
      fmt::format("Máy 「{}」 đang chạy {} làm việc 「{}」 (dự án 「{}」).", may, ag, tieuDe, duAn),
      "Để giao việc, chạy lệnh dưới đây trong terminal (JUV đã có trên PATH) — VIẾT NỘI DUNG THEO GIỌNG ADMIN RA "
      "LỆNH. Bắt buộc có --title:",
      "",
      lenh("juv remote", remoteArgSh),
      "",
      "Nếu terminal chưa nhận lệnh juv, gọi thẳng chương trình theo hệ điều hành của máy bạn:",
      "• Linux: " + lenh("~/.config/juv/bin/remote.sh", remoteArgSh),
      "• macOS: " + lenh("\"$HOME/Library/Application Support/juv/bin/remote.sh\"", remoteArgSh),
      "• Windows (PowerShell): " + lenh("& \"$env:LOCALAPPDATA\\Programs\\JUV\\juv.exe\" remote", remoteArgPS),
      "• Windows (cmd): " + lenh("\"%LOCALAPPDATA%\\Programs\\JUV\\juv.exe\" remote", remoteArgCmd),
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> remoteSendBinDir() {
  auto d = config::Dir();
  if (!d.ok()) return d.error();
  return *d + "/bin";
}

Result<std::string> remoteSendScriptPath() {
  auto d = remoteSendBinDir();
  if (!d.ok()) return d.error();
  return *d + "/remote.sh";
}

// ---- the record ---------------------------------------------------------------

Remote::Remote(Services& s, RemoteSeams seams) : s_(s), seams_(seams) {
  if (!seams_.teams) seams_.teams = &TeamRights::none();
  if (!seams_.pairings) seams_.pairings = &ChatPairings::none();
}

Result<nlohmann::json> Remote::loadSettingsRoot() {
  if (auto st = loiDangNhap(); !st.ok()) return st.error();
  auto t = auth::LoadToken();
  if (!t.ok()) return Error(t.error());
  auto doc = auth::GetSettings(t->AccessToken);
  if (!doc.ok()) return Error(doc.error());
  if (TrimSpace(*doc).empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("cấu hình trên máy chủ không đọc được");
  return j;
}

Result<RemoteInjectConfig> Remote::getRemoteInjectConfig(int64_t conv) {
  auto doc = loadSettingsRoot();
  if (!doc.ok()) return doc.error();
  RemoteInjectConfig c;
  if (const nlohmann::json* convs = convsDoc(*doc))
    if (auto it = convs->find(std::to_string(conv)); it != convs->end()) return remoteInjectFromAny(*it);
  normalizeRemoteInjectConfig(c);
  return c;
}

Status Remote::setRemoteInjectConfig(int64_t conv, RemoteInjectConfig c) {
  normalizeRemoteInjectConfig(c);
  const nlohmann::json rec = nlohmann::json::parse(remoteInjectConfigJSON(c).dump());
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    convsGhi(doc)[std::to_string(conv)] = rec;
    return auth::OkTT();
  });
  if (!st.ok()) return Error(st.error());
  return Status::Ok();
}

std::string Remote::projectName(int64_t conv) {
  if (!s_.core) return "";
  auto c = s_.core->GetConversation(conv);
  if (!c.ok()) return "";
  auto p = s_.core->GetProject(c->ProjectID);
  if (!p.ok()) return "";
  return TrimSpace(p->Name);
}

Remote::Labels Remote::remotePromptLabels(int64_t conv) {
  Labels l{"Agent", serverHostName(), "cuộc chat"};
  if (!s_.core) return l;
  auto c = s_.core->GetConversation(conv);
  if (!c.ok()) return l;
  l.agent = hoac(c->AgentID, "Agent");
  l.title = hoac(c->Title, "cuộc chat");
  return l;
}

std::string Remote::convCwd(int64_t conv) {
  if (seams_.convs)
    if (std::string d = seams_.convs->convSpawnCwd(conv); !TrimSpace(d).empty()) return d;
  if (!s_.core) return "";
  auto c = s_.core->GetConversation(conv);
  if (!c.ok()) return "";
  auto p = s_.core->GetProject(c->ProjectID);
  if (!p.ok()) return "";
  return p->Cwd;
}

// ---- registration ---------------------------------------------------------------

Result<Remote::Registered> Remote::cloudRegisterRemoteRelay(int64_t conv, const std::vector<std::string>& collab,
                                                            int64_t maxWaitSec, bool enabled) {
  if (auto st = loiDangNhap(); !st.ok()) return st.error();
  const Labels l = remotePromptLabels(conv);
  nlohmann::ordered_json body{{"conv_id", std::to_string(conv)},
                              {"collab", collab},
                              {"max_wait_sec", maxWaitSec > 0 ? maxWaitSec : kMaxWaitSecMacDinh},
                              {"enabled", enabled},
                              {"device_name", l.device},
                              {"agent_label", l.agent},
                              {"conv_title", l.title},
                              {"project_name", projectName(conv)}};
  if (collab.empty()) body["collab"] = nlohmann::ordered_json::array();
  auto a = s_.cloud.callRaw("POST", "/api/app/remote-relay/register", body);
  if (a.err) return Err(a.err->msg);
  if (a.status < 200 || a.status > 299) return Err(fmt::format("register HTTP {}", a.status));
  Registered out;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (!j.is_object()) return out;
  if (auto it = j.find("token"); it != j.end() && it->is_string()) out.token = it->get<std::string>();
  if (auto it = j.find("collab"); it != j.end() && it->is_array()) {
    out.collab.emplace();
    for (const auto& e : *it)
      if (e.is_string()) out.collab->push_back(e.get<std::string>());
  }
  return out;
}

TaskTiming Remote::taskTiming(int64_t conv) {
  auto c = getRemoteInjectConfig(conv);
  return c.ok() ? taskTimingOf(*c) : TaskTiming{};
}

void Remote::relaySetLive(int64_t conv, bool live) {
  auto c = getRemoteInjectConfig(conv);
  if (!c.ok() || !c->enabled) return;
  (void)cloudRegisterRemoteRelay(conv, c->collab, int64_t{c->maxWaitMin} * 60, live);
}

void Remote::disableAllRemoteInject() {
  std::vector<std::pair<int64_t, std::vector<std::string>>> tat;
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    // Built again on every retry after a conflict.
    tat.clear();
    bool doi = false;
    if (nlohmann::json* convs = convsDoc(doc)) {
      for (auto& [k, v] : convs->items()) {
        RemoteInjectConfig c = remoteInjectFromAny(v);
        if (!c.enabled) continue;
        c.enabled = false;
        v = nlohmann::json::parse(remoteInjectConfigJSON(c).dump());
        doi = true;
        if (auto id = parseRemoteInjectConvID(k); id.ok()) tat.emplace_back(*id, c.collab);
      }
    }
    if (!doi) return auth::LoiKhac(kKhongDoi);
    return auth::OkTT();
  });
  if (!st.ok()) return;
  for (const auto& [conv, collab] : tat) (void)cloudRegisterRemoteRelay(conv, collab, 0, false);
}

int64_t Remote::findLocalConvByRelayToken(const std::string& token) {
  const std::string want = TrimSpace(token);
  if (want.empty()) return 0;
  auto doc = loadSettingsRoot();
  if (!doc.ok()) return 0;
  const nlohmann::json* convs = convsDoc(*doc);
  if (!convs) return 0;
  for (const auto& [k, v] : convs->items()) {
    const std::string have = remoteInjectConfigFromJSON(v).relayToken;
    if (TrimSpace(have).empty() || have != want) continue;
    if (auto id = parseRemoteInjectConvID(k); id.ok()) return *id;
  }
  return 0;
}

void Remote::enrichConversationsRemoteInject(std::vector<auth::Conversation>& list) {
  auto doc = loadSettingsRoot();
  if (!doc.ok()) return;
  const nlohmann::json* convs = convsDoc(*doc);
  if (!convs || convs->empty()) return;
  for (auto& c : list) {
    auto it = convs->find(std::to_string(c.ID));
    if (it != convs->end() && remoteInjectFromAny(*it).enabled) c.RemoteInject = true;
  }
}

// ---- the information block --------------------------------------------------------

nlohmann::ordered_json Remote::remoteInjectMeta(int64_t conv, const RemoteInjectConfig& c) {
  const Labels l = remotePromptLabels(conv);
  const std::string project = hoac(projectName(conv), "dự án");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int ghep = 0;
  int64_t hetHan = 0;
  for (const auto& g : seams_.pairings->docDaGhep()) {
    if (g.conv != conv || (g.hetHan != 0 && g.hetHan < now)) continue;
    ++ghep;
    if (g.hetHan != 0 && (hetHan == 0 || g.hetHan < hetHan)) hetHan = g.hetHan;
  }
  const std::string token = TrimSpace(c.relayToken);
  const auto script = remoteSendScriptPath();
  return nlohmann::ordered_json{
      {"enabled", c.enabled},
      {"ghep_noi", ghep},
      {"ghep_het_han", hetHan},
      {"collab", c.collab.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(c.collab)},
      {"poll_sec", c.pollSec},
      {"nudge_after_min", c.nudgeAfterMin},
      {"max_wait_min", c.maxWaitMin},
      {"max_wait_sec", c.maxWaitMin > 0 ? int64_t{c.maxWaitMin} * 60 : kMaxWaitSecMacDinh},
      {"hostname", l.device},
      {"device_name", l.device},
      {"agent_label", l.agent},
      {"conv_title", l.title},
      {"project_name", project},
      {"conversation_id", std::to_string(conv)},
      {"relay_token", token},
      {"token", token},
      {"remote_script", script.ok() ? script.value() : std::string()},
      {"sample_text", remoteInjectSampleTextRemoteSh(l.agent, l.device, l.title, project, token)},
  };
}

}  // namespace juv::server
