#include <fmt/format.h>

#include <memory>

#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/pluginhost/manager.h"
#include "internal/safego/safego.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/prompt_text.h"
#include "internal/server/core/services.h"
#include "internal/server/features/prompt/affix.h"
#include "internal/server/features/prompt/agent_prompt.h"
#include "internal/server/features/prompt/long_prompt.h"
#include "internal/server/features/prompt/prompt.h"
#include "internal/server/features/prompt/rule_blocks.h"

namespace juv::server {

using nlohmann::json;
using nlohmann::ordered_json;

Prompt::Prompt(Services& s, ConvPrompts& convs, ConvSessions& sessions)
    : s_(s), convs_(convs), sessions_(sessions), nhacSan_(agentPromptMacDinh()) {}

Prompt::~Prompt() { stop(); }

void Prompt::stop() { tasks_.Stop(); }

void Prompt::fromSocket(const std::string& key, bool slashCap, bool originTinCay, const ordered_json& nguon,
                        std::function<void(const std::string&)> gui, const agentspawn::WSMessage& m) {
  PromptSocket sock;
  sock.key = key;
  sock.slashCap = slashCap;
  sock.originTinCay = originTinCay;
  sock.nguon = nguon;
  sock.gui = std::move(gui);
  xuLyPromptWS(sock, m);
}

void Prompt::luatNenTheoConv(const std::string& folder, const std::string& agentID, int64_t conv) {
  server::luatNenTheoConv(s_.core.get(), conv, folder, agentID);
}

void Prompt::nhacToolDamBao(const std::string& folder, const std::string& agentID, int64_t) {
  server::nhacToolDamBao(folder, agentID, codemapDaDangKy);
}

void Prompt::qaNhoPrompt(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q) {
  if (conv <= 0 || hid <= 0) return;
  if (const auto& f = links_.qaNhoPrompt) f(conv, hid, agentID, q);
}

ordered_json PromptSocket::nguonWebTaiMay() {
  return ordered_json{{"kenh", "web-tai-may"}, {"client", ""},     {"thiet_bi", ""}, {"ten", ""},
                      {"webid", ""},           {"tu_khai", false}, {"khai", nullptr}};
}

ordered_json gopKhai(const std::string& khaiJSON, const ordered_json& nguon) {
  ordered_json out = nguon;
  if (TrimSpace(khaiJSON).empty()) return out;
  auto khai = ordered_json::parse(khaiJSON, nullptr, false);
  if (!khai.is_object()) return out;
  auto chu = [&](const char* k) {
    auto it = khai.find(k);
    return it != khai.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
  };
  out["khai"] = khai;
  if (!nguon.is_object() || nguon.value("kenh", "") != "web-tai-may") return out;
  std::string client = chu("client");
  if (client == "juv-ios")
    out["kenh"] = "ios-app";
  else if (!client.empty())
    out["kenh"] = "khac";
  out["client"] = client;
  out["thiet_bi"] = chu("device_id");
  out["ten"] = chu("device_model");
  out["tu_khai"] = true;
  return out;
}

// --- first deliveries --------------------------------------------------------------

namespace {

constexpr auto kTiemNho = std::chrono::minutes(10);

}  // namespace

std::pair<bool, std::chrono::milliseconds> Prompt::tiemLanDauDo(int64_t conv, int64_t hid,
                                                                std::chrono::steady_clock::time_point now) {
  if (hid <= 0) return {true, std::chrono::milliseconds(0)};
  std::lock_guard<std::mutex> l(tiemMu_);
  auto key = std::make_pair(conv, hid);
  if (auto it = tiemDaGui_.find(key); it != tiemDaGui_.end() && now - it->second < kTiemNho)
    return {false, std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second)};
  for (auto it = tiemDaGui_.begin(); it != tiemDaGui_.end();)
    it = now - it->second >= kTiemNho ? tiemDaGui_.erase(it) : std::next(it);
  tiemDaGui_[key] = now;
  return {true, std::chrono::milliseconds(0)};
}

void Prompt::tiemQuen(int64_t conv, int64_t hid) {
  std::lock_guard<std::mutex> l(tiemMu_);
  tiemDaGui_.erase({conv, hid});
}

// --- per-key send queue ------------------------------------------------------------

void Prompt::chayHang(const std::string& key) {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> l(guiMu_);
      auto& h = hangGui_[key];
      if (h.viec.empty()) {
        hangGui_.erase(key);
        guiXong_.notify_all();
        return;
      }
      f = std::move(h.viec.front());
      h.viec.pop_front();
    }
    safego::Run("agent_handlers/guiPromptNen", f);
  }
}

void Prompt::guiPromptNen(const std::string& key, const std::string& text,
                          std::function<void(const std::string&, const std::string&)> send) {
  bool start = false;
  {
    std::lock_guard<std::mutex> l(guiMu_);
    auto& h = hangGui_[key];
    h.viec.push_back([key, text, send = std::move(send)] { send(key, text); });
    if (!h.dangChay) h.dangChay = start = true;
  }
  if (start && !tasks_.Go("agent_handlers/guiPromptNen", [this, key] { chayHang(key); })) {
    // The feature is stopping: nothing more is typed, and no waiter is left hanging.
    std::lock_guard<std::mutex> l(guiMu_);
    hangGui_.erase(key);
    guiXong_.notify_all();
  }
}

void Prompt::choGuiNenXong() {
  std::unique_lock<std::mutex> l(guiMu_);
  guiXong_.wait(l, [this] { return hangGui_.empty(); });
}

// --- the commands the UI answers itself ---------------------------------------------

namespace {

bool laTrangASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> tachTuASCII(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (laTrangASCII(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Position of word as a whole word (bounded by white space or the ends), any case.
long mentionCut(const std::string& text, const std::string& word) {
  std::string lo = ToLower(text), w = ToLower(word);
  for (size_t p = lo.find(w); p != std::string::npos; p = lo.find(w, p + 1)) {
    bool truoc = p == 0 || laTrangASCII(lo[p - 1]);
    bool sau = p + w.size() == lo.size() || laTrangASCII(lo[p + w.size()]);
    if (truoc && sau) return static_cast<long>(p);
  }
  return -1;
}

std::string mentionNoteBody(const std::string& text) {
  std::string s = text;
  long p = mentionCut(s, "/note");
  if (p >= 0) s.erase(static_cast<size_t>(p), 5);
  std::string out;
  for (const auto& w : tachTuASCII(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<std::string> laLenhConfig(const std::string& text) {
  auto w = tachTuASCII(TrimSpace(text));
  if (w.size() != 2 || ToLower(w[0]) != "/config") return std::nullopt;
  std::string k = ToLower(w[1]);
  if (k != "llm" && k != "note") return std::nullopt;
  return k;
}

bool laLenhJuvConfig(const std::string& text) {
  auto w = tachTuASCII(TrimSpace(text));
  if (w.empty() || ToLower(w[0]) != "/juv-config") return false;
  return w.size() == 1 || (w.size() == 2 && ToLower(w[1]) == "llm");
}

struct VoiceMeta {
  std::string listen;
  bool valid = false;
};
VoiceMeta parseVoiceChatMeta(const std::string& raw) {
  VoiceMeta m;
  if (TrimSpace(raw).empty()) return m;
  auto j = json::parse(raw, nullptr, false);
  if (!j.is_object()) return m;
  auto v = j.find("v");
  auto l = j.find("listen");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return m;
  if (l == j.end() || !l->is_string()) return m;
  std::string listen = l->get<std::string>();
  if (listen != "updates" && listen != "final") return m;
  m.listen = listen;
  m.valid = true;
  return m;
}

void guiJSON(PromptSocket& sock, const ordered_json& j) {
  if (sock.gui) sock.gui(encodeJSON(j));
}

void guiChu(PromptSocket& sock, const std::string& text) {
  std::string bytes = "\r\n" + text + "\r\n";
  if (sock.guiOutput) {
    sock.guiOutput(bytes);
    return;
  }
  if (auto e = agentspawn::EncodeOutput(bytes); e.ok() && sock.gui) sock.gui(*e);
}

struct ConvInfo {
  std::string agentID;
  int64_t projectID = 0;
};
ConvInfo docConv(Services& s, int64_t conv) {
  ConvInfo ci;
  if (conv == 0 || !s.core) return ci;
  if (auto c = s.core->GetConversation(conv); c.ok()) {
    ci.agentID = c->AgentID;
    ci.projectID = c->ProjectID;
  }
  return ci;
}

int64_t convCuaKhoa(const std::string& key) {
  if (key.empty()) return 0;
  try {
    size_t used = 0;
    long long v = std::stoll(key, &used, 10);
    return used == key.size() ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void Prompt::logPromptOnly(int64_t conv, const std::string& text) {
  if (const auto& f = links_.logPromptOnly) {
    f(conv, text);
    return;
  }
  if (conv == 0 || TrimSpace(text).empty()) return;
  tasks_.Go("agent_handlers/logPromptOnly", [this, conv, text] {
    std::string agent;
    if (s_.core)
      if (auto c = s_.core->GetConversation(conv); c.ok()) agent = c->AgentID;
    (void)convs_.savePromptHistory(conv, agent, text);
  });
}

void Prompt::xuLyPromptWS(PromptSocket& sock, const agentspawn::WSMessage& m) {
  Services& s = s_;
  const std::string& typed = m.Text;
  const int64_t conv = convCuaKhoa(sock.key);
  const VoiceMeta voice = parseVoiceChatMeta(m.VoiceChat);
  const auto& links = submitLinks_;
  const auto& pl = links_;

  // Slash commands of the catalogue.
  std::string inject;
  bool slashDaLuu = false;
  if (links.xuLyLenhGach) {
    if (auto r = links.xuLyLenhGach(conv, typed, sock.nguon, sock.originTinCay)) {
      if (r->im) return;
      logPromptOnly(conv, typed);
      slashDaLuu = true;
      if (sock.slashCap) {
        guiJSON(sock, ordered_json{{"type", "slash"},
                                   {"cmd", r->cmd},
                                   {"ok", r->ok},
                                   {"banner", {{"tone", r->tone}, {"text", r->text}}},
                                   {"meta", r->meta}});
      } else {
        std::string lines;
        for (size_t i = 0; i < r->lines.size(); ++i) lines += (i ? "\r\n   " : "") + r->lines[i];
        guiChu(sock, lines);
      }
      if (r->inject.empty()) return;
      inject = r->inject;
    }
  }

  // Quick note.
  if (mentionCut(typed, "/note") >= 0) {
    logPromptOnly(conv, typed);
    std::string body = mentionNoteBody(typed);
    std::string reply;
    if (body.empty())
      reply = "⚠ Gõ /note kèm nội dung thì mới có gì để ghi.";
    else if (pl.saveQuickNote)
      reply = pl.saveQuickNote(conv, body);
    else
      reply = "⚠ Chưa ghi được ghi chú nhanh: sổ ghi chú nhanh chưa có trên máy này";
    if (reply.rfind("⚠", 0) == 0) {
      guiJSON(sock, ordered_json{{"type", "banner"}, {"text", reply}});
      guiChu(sock, reply);
    } else {
      guiJSON(sock, ordered_json{{"type", "quicknote"}});
    }
    return;
  }

  // Settings commands the UI opens itself.
  if (auto k = laLenhConfig(typed)) {
    logPromptOnly(conv, typed);
    guiJSON(sock, ordered_json{{"type", "tool-config"}, {"text", *k}});
    return;
  }
  if (laLenhJuvConfig(typed)) {
    logPromptOnly(conv, typed);
    if (docConv(s, conv).agentID == "keppo-medium")
      guiJSON(sock, ordered_json{{"type", "juv-config"}, {"text", "llm"}});
    else
      guiChu(sock, "/juv-config chỉ dùng được với Keppo ơi.");
    return;
  }
  if (links.keppoLenhCon) {
    if (auto reply = links.keppoLenhCon(typed)) {
      logPromptOnly(conv, typed);
      guiChu(sock, *reply);
      return;
    }
  }

  // The text for the agent.
  const bool gach = laLenhGach(typed);
  std::optional<std::string> juvRe, keppoRe;
  if (links.mentionJuvRewrite) juvRe = links.mentionJuvRewrite(typed);
  if (links.mentionRewrite) keppoRe = links.mentionRewrite(typed);
  const ConvInfo ci = docConv(s, conv);
  std::string text = !inject.empty() ? inject : juvRe ? *juvRe : keppoRe ? *keppoRe : typed;

  int64_t hid = 0;
  bool daLuu = false;
  auto dai = longPromptToFile(conv, ci.agentID, typed, voice.listen);
  if (dai.moved) {
    text = dai.text;
    if (dai.historyID > 0) hid = dai.historyID;
    daLuu = true;
  }
  if (pl.zidoriKiemDay && conv > 0) pl.zidoriKiemDay(conv);

  if (!gach) {
    auto [askPre, askSuf] =
        s.mgr ? affixes_.askForConv(s.mgr->PluginsDir(), conv) : std::pair<std::string, std::string>();
    if (!askPre.empty()) text = askPre + "\n\n" + text;
    if (!askSuf.empty()) text += "\n\n" + askSuf;
    if (pl.zidoriNoLay && conv > 0)
      if (std::string q = pl.zidoriNoLay(conv); !q.empty()) text += "\n\n---\nXong việc trên rồi thì làm tiếp: " + q;

    AffixCaiDat cd = affixes_.forConvPJ(conv, ci.projectID);
    AffixThem them = affixes_.applySoi(conv, cd, m.ManHinh);
    affixGuiSoi(s, conv, them.soi);
    if (!them.prefix.empty()) text = them.prefix + "\n" + text;
    if (!them.suffix.empty()) text += "\n" + them.suffix;
  }

  const ordered_json nguon = gopKhai(m.Source, sock.nguon);
  const std::string source = encodeJSON(nguon);
  const json sourceJ = json::parse(nguon.dump());

  if (!gach && !daLuu) {
    auto r = convs_.savePromptHistoryPJVoice(ci.projectID, conv, ci.agentID, typed, voice.listen, sourceJ);
    if (r.ok() && *r >= 1) {
      qaNhoPrompt(conv, *r, ci.agentID, typed);
      hid = *r;
      daLuu = true;
    }
  }

  const bool memoryTat = pl.zidoriDangTat && pl.zidoriDangTat();
  if (!memoryTat && !gach && hid > 0) text = fmt::format("[PromptID #{:x}] ", hid) + text;

  if (!gach && links.noiGoiY) text = links.noiGoiY(conv, typed, text);

  if (voice.valid && !gach && hid > 0) {
    if (links.voiceChatNoi) text = links.voiceChatNoi(conv, typed, voice.listen, hid, m.VoiceChat, text);
    guiJSON(sock,
            ordered_json{{"type", "prompt.accepted"}, {"prompt_id", hid}, {"voice_chat", {{"listen", voice.listen}}}});
  }

  // Delivery, once per history id.
  auto [first, tuoi] = tiemLanDauDo(conv, hid, std::chrono::steady_clock::now());
  if (!first) {
    logx::Printf("[tiem] bỏ bản trùng conv={} hid={} trễ={}ms nguồn={}", conv, hid, tuoi.count(), source);
    return;
  }
  agentwrapper::Wrapper* agents = s.agentParts.agents.get();
  guiPromptNen(sock.key, text, [this, agents, conv, hid](const std::string& key, const std::string& t) {
    Status st = agents ? agents->SendPrompt(key, t) : Status(agentspawn::ErrNotRunning);
    if (!st.ok()) {
      logx::Printf("[prompt] gửi vào phiên {} lỗi: {}", key, st.error().msg);
      tiemQuen(conv, hid);
    }
  });

  if (agents) {
    auto gui = sock.gui;
    ConvSessions* sessions = &sessions_;
    agents->TryResolveAfterPrompt(sock.key, [gui, sessions, conv](const std::string& sid, const std::string& cwd) {
      sessions->setConvSession(conv, sid, cwd, "resolve-prompt");
      if (gui) gui(encodeJSON(ordered_json{{"type", "session_id"}, {"text", sid}}));
    });
  }

  // A prompt that reached no history entry yet is stored now; a slash
  // command answered above was stored already.
  if (!daLuu && !slashDaLuu && conv != 0) {
    int64_t pj = ci.projectID;
    std::string agent = ci.agentID;
    tasks_.Go("agent_handlers/handleAgentWS", [this, pj, conv, agent, typed, sourceJ] {
      auto r = convs_.savePromptHistoryPJVoice(pj, conv, agent, typed, "", sourceJ);
      if (r.ok() && *r > 0) qaNhoPrompt(conv, *r, agent, typed);
    });
  }

  if (pl.emitHook)
    pl.emitHook("prompt.sent", encodeJSON(ordered_json{{"conversation_id", conv},
                                                       {"prompt", typed},
                                                       {"at", gioRFC3339(std::chrono::system_clock::now())}}));
  if (conv > 0) {
    if (pl.zidoriOnPrompt) tasks_.Go("agent_handlers/zidoriOnPrompt", [f = pl.zidoriOnPrompt, conv] { f(conv); });
    if (pl.kbOnPrompt) tasks_.Go("agent_handlers/kbOnPrompt", [f = pl.kbOnPrompt, conv] { f(conv); });
  }
}

}  // namespace juv::server
