// Conversation routes: the list with previews and run state, the running
// list, create (and start at once), get, rename / tier / session re-binding,
// reorder and delete.
#include "internal/server/features/conversations/conversations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "internal/agents/catalog.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/bodau/utf8.h"
#include "internal/config/config.h"
#include "internal/juvagent/sessions.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

// Typed reads of a decoded body: a key of the wrong type fails the decode,
// null counts as absent.
struct Than {
  const nlohmann::json& j;
  bool bad = false;

  std::optional<std::string> text(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      bad = true;
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  std::optional<bool> flag(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) {
      bad = true;
      return std::nullopt;
    }
    return it->get<bool>();
  }
  int64_t integer(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) {
      bad = true;
      return 0;
    }
    return it->get<int64_t>();
  }
};

bool sessionIDHopLe(const std::string& s) {
  if (s.empty() || s.size() > 128 || s.find("..") != std::string::npos) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

}  // namespace

void Conversations::lamGiau(std::vector<auth::Conversation>& list) {
  ListEnrichment& e = *seams_.enrich;
  e.group(list);
  e.remoteInject(list);
  e.timer(list);
  e.ghepNoi(list);
  for (auto& c : list) {
    c.CanhBaoSafe = seams_.safe->canhBaoCua(c.ID);
    c.ThongBaoScript = seams_.safe->thongBaoScript(c.ID);
  }
}

void Conversations::guiDoi(Services& s) {
  if (s.events) s.events->send(nlohmann::ordered_json{{"type", "conversations:changed"}});
}

void Conversations::guiConvDoi() { guiDoi(s); }

// --- helpers ---

std::string promptPreview(const std::string& text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return "";
  std::string line;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    std::string cand = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!TrimSpace(cand).empty()) {
      line = cand;
      break;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Runs of white space (Unicode included) become one space.
  std::string out;
  bool space = false;
  for (size_t i = 0; i < line.size();) {
    char32_t cp;
    size_t n = bodau::DocKyTu(line, i, &cp);
    if (n == 0) {
      out += line[i++];
      space = false;
      continue;
    }
    if (bodau::LaKhoangTrang(cp)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(line, i, n);
    }
    i += n;
  }
  if (bodau::DemKyTu(out) > 160) return std::string(bodau::DauKyTu(out, 160)) + "…";
  return out;
}

std::string convTenTuDat(const std::string& title, int64_t id) {
  std::string t = TrimSpace(title);
  return t.empty() ? "JUV #" + std::to_string(id) : t;
}

std::string convNhacGom(const std::string& title) {
  std::string t = TrimSpace(title);
  if (t.size() <= 3 || t[0] != '[' || t[2] != ']' || (t[1] != 'P' && t[1] != 'C' && t[1] != 'D')) return "";
  return "Có phải bạn đang lập đội P/C/D? Nhớ chạy `juv code task new <slug> --ten \"" + TrimSpace(t.substr(3)) +
         "\" … --p <P> --d <D> --c <C>` để UI gom tab (lệnh tự đặt lại title 3 chat theo tên việc). Quên ⇒ chạy "
         "ngay; không phải lập đội ⇒ bỏ qua.";
}

nlohmann::ordered_json convThanTao(bool running, const std::string& startErr, const auth::Conversation& c) {
  nlohmann::ordered_json j{{"id", c.ID},        {"project_id", c.ProjectID}, {"agent_id", c.AgentID},
                           {"title", c.Title},  {"created", c.Created},      {"session_id", c.SessionID},
                           {"running", running}};
  if (!startErr.empty()) j["start_error"] = startErr;
  if (std::string n = convNhacGom(c.Title); !n.empty()) j["nhac"] = n;
  return j;
}

auth::KetQua<std::optional<nlohmann::json>> boGhimConv(const std::optional<nlohmann::json>& module, int64_t id) {
  const auth::Loi none = auth::LoiKhac(KindKhongCoGiDoi, "không có gì thay đổi");
  if (!module || !module->is_object()) return none;
  auto conv = module->find("conv");
  const std::string key = std::to_string(id);
  if (conv == module->end() || !conv->is_object() || !conv->contains(key)) return none;
  nlohmann::json out = *module;
  out["conv"].erase(key);
  return std::optional<nlohmann::json>(std::move(out));
}

// --- routes ---

void Conversations::handleConversationsList(ResponseWriter& w, Request& r) {
  auto project = soNguyen64(r.Query("project"));
  if (!project) return writeError(w, 400, "thiếu/không hợp lệ tham số project");
  auto list = s.core->ListConversations(*project);
  if (!list.ok()) return writeCoreErr(w, list.error());
  if (auto prompts = listPrompts(); prompts.ok()) {
    std::map<int64_t, const CloudPrompt*> latest;
    for (const auto& p : *prompts) {
      auto& cur = latest[p.conversationID];
      if (!cur || p.id > cur->id) cur = &p;
    }
    for (auto& c : *list)
      if (auto it = latest.find(c.ID); it != latest.end()) c.LastPrompt = promptPreview(it->second->prompt);
  }
  lamGiau(*list);
  auto sync = s.ptySyncPayload();
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : *list) out.push_back(auth::conversationJSON(c));
  writeJSON(
      w, 200,
      nlohmann::ordered_json{{"conversations", out}, {"running", sync["pty_running"]}, {"idle", sync["pty_idle"]}});
}

void Conversations::handleConversationsRunning(ResponseWriter& w, Request&) {
  auto sync = s.ptySyncPayload();
  writeJSON(w, 200,
            nlohmann::ordered_json{{"conversations", sync["pty_running_details"]},
                                   {"running", sync["pty_running"]},
                                   {"idle", sync["pty_idle"]},
                                   {"device_id", config::DeviceID()}});
}

void Conversations::handleConversationCreate(ResponseWriter& w, Request& r) {
  auto body = docThanJSON(r);
  if (!body) return writeError(w, 400, "dữ liệu không hợp lệ");
  Than t{*body};
  int64_t projectID = t.integer("project_id");
  std::string agent = t.text("agent_id").value_or("");
  std::string title = t.text("title").value_or("");
  bool start = t.flag("start").value_or(false);
  std::string tier = t.text("model_tier").value_or("");
  std::string ocModel = t.text("opencode_model").value_or("");
  auto ocMini = t.flag("opencode_mini");
  std::string cxModel = t.text("codex_model").value_or("");
  auto cxSimple = t.flag("codex_simple");
  std::string playlist = t.text("keppo_playlist").value_or("");
  if (t.bad) return writeError(w, 400, "dữ liệu không hợp lệ");
  if (!tierHopLe(tier)) return writeError(w, 400, "model_tier không hợp lệ");
  if (projectID == 0) return writeError(w, 400, "thiếu project_id");
  if (!agents::SpecByID(agent)) return writeError(w, 400, "agent_id không hợp lệ");
  if (agent == "keppo-medium" || agent == "keppo-mini")
    return writeError(w, 403, "Keppo ơi / Keppo mini đã gỡ — dùng Keppo X");
  if (auto p = s.core->GetProject(projectID); !p.ok()) return writeCoreErr(w, p.error());

  std::string stored = TrimSpace(title);
  auto c = s.core->CreateConversation(projectID, agent, stored.empty() ? "Cuộc chat mới" : stored);
  if (!c.ok()) return writeCoreErr(w, c.error());
  if (std::string named = convTenTuDat(title, c->ID); named != c->Title) {
    if (s.core->RenameConversation(c->ID, named).ok()) c->Title = named;
  }
  if (!tier.empty()) {
    if (auto st = s.core->SetModelTier(c->ID, tier); st.ok()) {
      c->ModelTier = tier;
    } else {
      logx::Printf("[conv {}] ghi model_tier lỗi: {}", c->ID, st.error().msg);
      c->ModelTier.clear();
    }
  }
  if (agent == "opencode") {
    if (!ocModel.empty() || ocMini) seams_.options->ocCfgGhi(c->ID, ocModel, ocMini);
    if (ocMini) seams_.view->datCuon(c->ID, !*ocMini);
  } else if (agent == "codex") {
    if (!cxModel.empty() || cxSimple) seams_.options->cxCfgGhi(c->ID, cxModel, cxSimple);
    if (cxSimple) seams_.view->datCuon(c->ID, !*cxSimple);
  } else if (auto x = agents::ExtraByID(agent); x && x->LaWasm()) {
    ModelPlaylists& pls = *seams_.playlists;
    std::string pl = TrimSpace(playlist);
    if (pl.empty()) pl = pls.playlistHoatDong();
    if (!pl.empty() && pls.timPL(pl)) pls.kpCfgGhiPlaylist(c->ID, pl);
  }
  guiConvDoi();

  if (start) {
    MoAgent m = convMoAgent(c->ID);
    if (m.reply)
      if (auto it = m.reply->find("session_id");
          it != m.reply->end() && it->is_string() && !it->get<std::string>().empty())
        c->SessionID = it->get<std::string>();
    auto out = convThanTao(m.reply.has_value(), m.err ? m.err->msg : "", *c);
    if (!m.reply && laLoiSafeMode(*seams_.safe, m.err, m.status)) out["start_error_reason"] = "safe_mode";
    return writeJSON(w, 200, out);
  }
  if (std::string n = convNhacGom(c->Title); !n.empty()) {
    return writeJSON(w, 200,
                     nlohmann::ordered_json{{"id", c->ID},
                                            {"project_id", c->ProjectID},
                                            {"agent_id", c->AgentID},
                                            {"title", c->Title},
                                            {"created", c->Created},
                                            {"session_id", c->SessionID},
                                            {"nhac", n}});
  }
  writeJSON(w, 200, auth::conversationJSON(*c));
}

void Conversations::handleConversationGet(ResponseWriter& w, Request&, const Call& call) {
  auto c = s.core->GetConversation(call.id);
  if (!c.ok()) return writeCoreErr(w, c.error());
  std::vector<auth::Conversation> one{*c};
  seams_.enrich->group(one);
  const auto& x = one.front();
  writeJSON(w, 200,
            nlohmann::ordered_json{{"id", x.ID},
                                   {"project_id", x.ProjectID},
                                   {"agent_id", x.AgentID},
                                   {"title", x.Title},
                                   {"session_id", x.SessionID},
                                   {"is_group", x.IsGroup},
                                   {"group_id", x.GroupID},
                                   {"group_role", x.GroupRole}});
}

void Conversations::handleConversationUpdate(ResponseWriter& w, Request& r, const Call& call) {
  const int64_t* id = &call.id;
  auto body = docThanJSON(r);
  if (!body) return writeError(w, 400, "dữ liệu không hợp lệ");
  Than t{*body};
  auto title = t.text("title");
  auto tier = t.text("model_tier");
  auto sid = t.text("session_id");
  if (t.bad) return writeError(w, 400, "dữ liệu không hợp lệ");
  if (title && TrimSpace(*title).empty()) return writeError(w, 400, "tiêu đề không được trống");
  if (!title && !tier && !sid) return writeError(w, 400, "thiếu title, model_tier hoặc session_id");
  if (tier && !tierHopLe(*tier)) return writeError(w, 400, "model_tier không hợp lệ");
  if (sid) {
    *sid = TrimSpace(*sid);
    if (!sessionIDHopLe(*sid)) return writeError(w, 400, "session_id không hợp lệ");
  }
  if ((title || tier) && !chanQuyenDoi(s, *seams_.teams, w, r, *id, hdDoiTen)) return;
  if (sid && !chanQuyenDoi(s, *seams_.teams, w, r, *id, hdRebind)) return;

  const std::string key = std::to_string(*id);
  if (sid) {
    bool running = (s.agentParts.spawn && s.agentParts.spawn->IsRunning(key)) || seams_.wasm->coPhien(key);
    if (running) return writeError(w, 409, "cuộc chat đang chạy — hãy dừng cuộc chat trước khi gắn lại phiên");
    auto c = s.core->GetConversation(*id);
    if (!c.ok()) return writeCoreErr(w, c.error());
    auto inUse = sessionIDsInUse(s, c->AgentID, key);
    if (auto it = inUse.find(*sid); it != inUse.end())
      return writeError(w, 409, fmt::format("phiên {} đang thuộc cuộc chat khác (#{}) đang chạy", *sid, it->second));
    std::string folder = TrimSpace(c->SessionCwd);
    if (folder.empty() && c->ProjectID > 0)
      if (auto p = s.core->GetProject(c->ProjectID); p.ok()) folder = TrimSpace(p->Cwd);
    if (!juvagent::SessionAlive(c->AgentID, folder, *sid))
      return writeError(w, 400, fmt::format("không tìm thấy phiên {} của {} trên đĩa", *sid, c->AgentID));
    if (auto st = s.core->SetSessionID(*id, *sid); !st.ok()) return writeCoreErr(w, st.error());
    rememberConvSession(*id, *sid);
    runstate().updateSid(*id, *sid);
    guiConvDoi();
  }
  if (title)
    if (auto st = s.core->RenameConversation(*id, TrimSpace(*title)); !st.ok()) return writeCoreErr(w, st.error());
  if (tier)
    if (auto st = s.core->SetModelTier(*id, *tier); !st.ok()) return writeCoreErr(w, st.error());
  nlohmann::ordered_json out{{"id", *id}, {"ok", true}};
  if (sid) out["session_id"] = *sid;
  writeJSON(w, 200, out);
}

void Conversations::handleConversationsReorder(ResponseWriter& w, Request& r) {
  auto body = docThanJSON(r);
  std::vector<int64_t> ids;
  if (body) {
    auto it = body->find("ids");
    if (it != body->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_number_integer()) {
          ids.clear();
          body.reset();
          break;
        }
        ids.push_back(e.get<int64_t>());
      }
    }
  }
  if (!body || ids.empty()) return writeError(w, 400, "thiếu ids");
  if (auto st = s.core->ReorderConversations(ids); !st.ok()) return writeError(w, 502, st.error().msg);
  guiConvDoi();
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"n", ids.size()}});
}

void Conversations::handleConversationDelete(ResponseWriter& w, Request& r, const Call& call) {
  const int64_t* id = &call.id;
  if (!chanQuyenDoi(s, *seams_.teams, w, r, *id, hdXoa)) return;
  if (auto st = s.core->DeleteConversation(*id); !st.ok()) return writeCoreErr(w, st.error());
  const std::string key = std::to_string(*id);
  if (s.agentParts.agents) {
    agentwrapper::ActRequest stop;
    stop.ConvKey = key;
    (void)s.agentParts.agents->Do("", agentwrapper::kStop, &stop);
  }
  runstate().remove(*id);
  quenConvSpawn(*id);
  s.broadcastPtySync();
  guiConvDoi();
  const int64_t conv = *id;
  relayNen(conv, false);
  state_->chay("conv_delete/bo-ghim", [this, conv] {
    auto st =
        s.settingsSuaModule("__pin", [conv](const std::optional<nlohmann::json>& m) { return boGhimConv(m, conv); });
    if (!st.ok() && !st.error().is(KindKhongCoGiDoi))
      logx::Printf("[conv-delete] bỏ ghim {}: {}", conv, st.error().msg);
  });
  writeJSON(w, 200, nlohmann::ordered_json{{"id", *id}, {"ok", true}});
}

}  // namespace juv::server
