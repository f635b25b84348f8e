// GET /api/conversations/{id}/transcript: the conversation as questions and
// answers, read from the agent program's own session transcript, with a
// stamp of the file so that the UI's polls cost nothing while it is unchanged.
#include "internal/server/features/transcript/conv_transcript.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/base/text.h"
#include "internal/juvagent/sessions.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

constexpr int kMacDinhCau = 40;
constexpr int kToiDaCau = 50;
// Turns read per question asked for, and a margin.
constexpr int kLuotMoiCau = 12;
constexpr int kLuotThem = 20;

const RE2& uploadRe() {
  static const RE2 re(R"(\[Đã upload ([^\]]+?)(?: - nếu cần base64 thì [^\]]*)?\])");
  return re;
}

bool laDuongTuyetDoi(const std::string& p) {
  if (!p.empty() && p[0] == '/') return true;
  // Windows forms, as the agents on the owner's other machines write them.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

std::string baseName(const std::string& p) {
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool parseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The conversation's transcript, or the core store's error.
auth::KetQua<NhatKyChat> nhatKyCuaChat(Services& s, int64_t id) {
  auto conv = s.core->GetConversation(id);
  if (!conv.ok()) return conv.error();
  NhatKyChat out;
  out.agentID = conv->AgentID;
  out.cwd = TrimSpace(conv->SessionCwd);
  if (out.cwd.empty()) {
    if (auto p = s.core->GetProject(conv->ProjectID); p.ok()) out.cwd = TrimSpace(p->Cwd);
  }
  out.sid = TrimSpace(conv->SessionID);
  out.path = juvagent::SessionPath(out.agentID, out.cwd, out.sid);
  return out;
}

// The core store's failure as the reply: a missing record is 404 with the
// fixed text, anything else 500 with the error's text.
void traLoiLoiCore(ResponseWriter& w, const auth::Loi& e) {
  if (e.is(auth::Kind::NotFound)) {
    writeError(w, 404, auth::kMsgNotFound);
    return;
  }
  writeError(w, 500, e.msg);
}

}  // namespace

nlohmann::ordered_json capJSON(const TranscriptCap& c) {
  nlohmann::ordered_json j{{"hoi", c.hoi}, {"dap", c.dap}};
  if (!c.tep.empty()) {
    auto& list = j["tep"] = nlohmann::ordered_json::array();
    for (const auto& t : c.tep) list.push_back({{"name", t.name}, {"path", t.path}, {"kind", t.kind}});
  }
  return j;
}

std::string tepKind(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t sep = path.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "file";
  const std::string ext = ToLower(path.substr(dot));
  static const std::pair<const char*, const char*> kinds[] = {
      {".jpg", "image"},  {".jpeg", "image"}, {".png", "image"}, {".gif", "image"}, {".webp", "image"},
      {".heic", "image"}, {".mp3", "audio"},  {".m4a", "audio"}, {".wav", "audio"}, {".aac", "audio"},
      {".mp4", "video"},  {".mov", "video"},  {".m4v", "video"},
  };
  for (const auto& [e, k] : kinds) {
    if (ext == e) return k;
  }
  return "file";
}

std::vector<TepDinhKem> tepTrongCau(const std::string& text) {
  std::vector<TepDinhKem> out;
  re2::StringPiece in(text);
  std::string raw;
  while (RE2::FindAndConsume(&in, uploadRe(), &raw)) {
    std::string p = TrimSpace(raw);
    if (!laDuongTuyetDoi(p)) continue;
    out.push_back({baseName(p), p, tepKind(p)});
  }
  return out;
}

std::vector<juvagent::Luot> catTuCauThuN(const std::vector<juvagent::Luot>& luot, int n) {
  int seen = 0;
  for (size_t i = luot.size(); i-- > 0;) {
    if (luot[i].Vai == juvagent::kVaiNguoiDung && ++seen == n) {
      return std::vector<juvagent::Luot>(luot.begin() + static_cast<std::ptrdiff_t>(i), luot.end());
    }
  }
  return luot;
}

std::vector<TranscriptCap> transcriptGhepCap(const std::vector<juvagent::Luot>& luot) {
  std::vector<TranscriptCap> out;
  std::optional<TranscriptCap> cur;
  std::vector<std::string> pieces;
  auto close = [&]() {
    if (!cur) return;
    std::string dap;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) dap += "\n\n";
      dap += pieces[i];
    }
    cur->dap = TrimSpace(dap);
    out.push_back(std::move(*cur));
    cur.reset();
    pieces.clear();
  };
  for (const auto& l : luot) {
    if (l.Vai == juvagent::kVaiNguoiDung) {
      close();
      cur = TranscriptCap{TrimSpace(l.Noi), "", tepTrongCau(l.Noi)};
      continue;
    }
    if (!cur) cur = TranscriptCap{};
    if (std::string t = TrimSpace(l.Noi); !t.empty()) pieces.push_back(std::move(t));
  }
  close();
  return out;
}

NhatKyChat Transcript::zidoriNhatKyPath(int64_t id) {
  if (!s.core) return {};
  auto nk = nhatKyCuaChat(s, id);
  return nk.ok() ? *nk : NhatKyChat{};
}

void Transcript::handleConvTranscript(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r) && !s.requireAuth(w)) return;
  // What the owner asked and the agent answered is private: the owner's UI
  // or an agent with its key, not any program that can reach the port.
  if (!s.laChuMayGoi(r, nullptr) && !(s.laAgentCoKhoa && s.laAgentCoKhoa(r))) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  int64_t id = 0;
  if (!parseInt(TrimSpace(r.PathValue("id")), &id) || id <= 0) {
    writeError(w, 400, "thiếu mã cuộc chat");
    return;
  }
  int64_t n = 0;
  if (!parseInt(r.Query("n"), &n)) n = 0;
  if (!s.core) {
    writeError(w, 503, "core store chưa sẵn sàng");
    return;
  }
  auto nk = nhatKyCuaChat(s, id);
  if (!nk.ok()) {
    traLoiLoiCore(w, nk.error());
    return;
  }
  nlohmann::ordered_json out{{"ok", true}, {"agent", nk->agentID}};
  if (nk->path.empty()) {
    out["doc_duoc"] = false;
    out["vi_sao"] = "chưa đọc được nhật ký của loại agent này";
    writeJSON(w, 200, out);
    return;
  }
  if (r.Query("format") != "json") {
    logx::Printf("[transcript] gọi không format=json: conv={} từ={} ua={} referer={}", id, r.remoteAddr,
                 logx::Quote(r.header.Get("User-Agent")), logx::Quote(r.header.Get("Referer")));
  }

  const std::string dau = juvagent::DauNhatKy(nk->path);
  if (!dau.empty() && dau == TrimSpace(r.Query("dau"))) {
    out["doc_duoc"] = true;
    out["khong_doi"] = true;
    out["dau"] = dau;
    w.header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, out);
    return;
  }

  if (n <= 0) n = kMacDinhCau;
  if (n > kToiDaCau) n = kToiDaCau;
  const int cau = static_cast<int>(n);
  auto doc = juvagent::ReadTranscriptDuoi(nk->agentID, nk->path, nk->sid, cau * kLuotMoiCau + kLuotThem);
  if (!doc.ok()) {
    out["doc_duoc"] = false;
    out["vi_sao"] = doc.loi->msg;
    writeJSON(w, 200, out);
    return;
  }
  if (doc.luot.empty()) {
    out["doc_duoc"] = false;
    out["vi_sao"] = "nhật ký rỗng";
    writeJSON(w, 200, out);
    return;
  }
  auto caps = nlohmann::ordered_json::array();
  for (const auto& c : transcriptGhepCap(catTuCauThuN(doc.luot, cau))) caps.push_back(capJSON(c));
  out["doc_duoc"] = true;
  out["cap"] = std::move(caps);
  out["dau"] = dau;
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, out);
}

}  // namespace juv::server
