// The agent list the web UI shows: from the agent store when there is one,
// else live from the add-on agent plug-ins; the persona's mini row hidden,
// its medium row always shown with its readiness; sorted by id.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agents/catalog.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/safego/safego.h"

namespace juv::agentwrapper {

namespace {

std::string pluginIDOf(const std::string& agentID) { return "agent-" + agentID; }

void sortByID(std::vector<AgentView>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AgentView& a, const AgentView& b) { return a.ID < b.ID; });
}

std::optional<agentmodule::Status> statusOf(const Result<InvokeReply>& reply) {
  if (!reply.ok() || !reply.value().ok) return std::nullopt;
  auto st = parseStatus(reply.value().result);
  if (!st.ok()) return std::nullopt;
  return *st;
}

}  // namespace

nlohmann::ordered_json AgentView::ToJSON() const {
  nlohmann::ordered_json j{{"id", ID}, {"name", Name}, {"installed", Installed}, {"checked", Checked}};
  if (!Status.empty()) j["status"] = Status;
  if (!Path.empty()) j["path"] = Path;
  if (!Version.empty()) j["version"] = Version;
  j["login"] = Login;
  if (!Icon.empty()) j["icon"] = Icon;
  if (!AvatarURL.empty()) j["avatar_url"] = AvatarURL;
  j["plugin_id"] = PluginID;
  if (!Sessions.empty()) {
    auto& arr = j["sessions"] = nlohmann::ordered_json::array();
    for (const auto& s : Sessions) arr.push_back(agentmodule::toJSON(s));
  }
  if (install) j["install"] = agentmodule::toJSON(*install);
  return j;
}

Result<agentmodule::Status> parseStatus(const nlohmann::json& raw) {
  std::string err;
  agentmodule::Status s = agentmodule::statusFromJSON(raw, err);
  if (!err.empty()) return Err(err);
  return s;
}

Result<std::vector<AgentView>> Wrapper::ListAgents() {
  if (!store_) return listAgentsLive();
  auto recs = store_->List();
  if (!recs.ok()) return recs.error();
  std::vector<AgentView> rows;
  for (const auto& r : *recs) {
    AgentView v;
    v.ID = r.ID;
    v.Name = r.Name;
    v.Installed = r.Installed;
    v.Checked = r.Checked;
    v.Status = r.Status;
    v.Path = r.Path;
    v.Version = r.Version;
    v.Login = r.Login;
    v.Icon = agents::Icon(r.ID);
    v.AvatarURL = agents::AvatarURL(r.ID);
    v.PluginID = pluginIDOf(r.ID);
    rows.push_back(std::move(v));
  }
  forceKeppoReady(rows);
  sortByID(rows);
  return rows;
}

std::vector<AgentView> Wrapper::listAgentsLive() {
  std::vector<AgentView> rows;
  if (mgr_) {
    for (const auto& p : mgr_->List()) {
      if (p.AgentID.empty() || !p.Enabled) continue;
      auto st = statusOf(mgr_->Invoke(p.ID, "agent_status", nlohmann::json()));
      if (!st) continue;
      AgentView v;
      v.ID = st->ID;
      v.Name = st->Name;
      v.Installed = st->Installed;
      v.Path = st->Path;
      v.Version = st->Version;
      v.Login = st->Login;
      v.Sessions = st->Sessions;
      v.install = st->install;
      v.Icon = agents::Icon(st->ID);
      v.AvatarURL = agents::AvatarURL(st->ID);
      v.PluginID = p.ID;
      rows.push_back(std::move(v));
    }
  }
  forceKeppoReady(rows);
  sortByID(rows);
  return rows;
}

void Wrapper::forceKeppoReady(std::vector<AgentView>& rows) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const AgentView& v) { return v.ID == "keppo-mini"; }),
             rows.end());
  forceKeppoMediumReady(rows);
}

void Wrapper::forceKeppoMediumReady(std::vector<AgentView>& rows) {
  const bool ready = proxyReady();
  for (auto& v : rows) {
    if (v.ID != "keppo-medium") continue;
    v.Installed = ready;
    v.Checked = ready;
    v.Status = ready ? "ok" : "";
    return;
  }
  AgentView v;
  v.ID = "keppo-medium";
  v.Name = "Keppo ơi";
  v.Installed = ready;
  v.Checked = ready;
  v.Status = ready ? "ok" : "";
  v.Icon = agents::Icon("keppo-medium");
  v.AvatarURL = agents::AvatarURL("keppo-medium");
  v.PluginID = pluginIDOf("keppo-medium");
  rows.push_back(std::move(v));
}

bool Wrapper::StoreEmpty() {
  if (!store_) return false;
  auto recs = store_->List();
  return recs.ok() && recs->empty();
}

Status Wrapper::RefreshEnabled() {
  if (!store_) return Status::Ok();
  std::vector<PluginInfo> plugins;
  if (mgr_) {
    for (const auto& p : mgr_->List()) {
      if (p.Enabled && !p.AgentID.empty()) plugins.push_back(p);
    }
  }
  std::vector<agentscan::Result> slots(plugins.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < plugins.size(); ++i) {
    tasks.emplace_back([this, &plugins, &slots, i] {
      safego::Run("agentwrapper/refresh/" + plugins[i].ID, [&] {
        auto st = statusOf(mgr_->Invoke(plugins[i].ID, "agent_status", nlohmann::json()));
        if (!st) return;
        agentscan::Result r;
        r.ID = st->ID;
        r.Name = st->Name;
        r.Installed = st->Installed;
        r.Path = st->Path;
        r.Version = st->Version;
        r.Login = st->Login;
        slots[i] = std::move(r);
      });
    });
  }
  for (auto& t : tasks) t.join();
  std::vector<agentscan::Result> scan;
  for (auto& r : slots) {
    if (!r.ID.empty()) scan.push_back(std::move(r));
  }
  return store_->SaveScan(scan);
}

}  // namespace juv::agentwrapper
