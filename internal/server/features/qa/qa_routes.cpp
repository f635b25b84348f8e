// GET /api/agent-qa/cap, a chat's captures as a compact list with a change
// signature for callers that ask again and again, and GET
// /api/agent-qa/soi, the diagnosis of a chat's capture with a forced
// extraction.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "internal/auth/cloudcore.h"
#include "internal/base/text.h"
#include "internal/juvagent/transcript.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/qa/qa.h"

namespace juv::server {

using nlohmann::ordered_json;

namespace {

constexpr int64_t kQACapMacDinh = 40;
constexpr int64_t kQACapToiDa = 200;
// The diagnosis reads this much of the screen and this many last turns.
constexpr size_t kQAGioiHanMan = 24576;
constexpr size_t kQALuotCuoi = 6;
constexpr size_t kQADauLuot = 160;

std::string nguonHien(const QABanGhi& r) { return r.Nguon == "man-hinh" ? "man-hinh" : "nhat-ky"; }

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

}  // namespace

std::string QA::dauCap(const std::vector<QABanGhi>& items, bool dangHoi) {
  std::string all;
  for (const auto& r : items) all += fmt::format("{}:{}:{}|", r.PromptID, r.TraLoi.size(), nguonHien(r));
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  if (dangHoi) out += "|hoi";
  return out;
}

void QA::handleQACap(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!nguoiGoi(w, r)) return;
  const int64_t conv = soNguyen64(TrimSpace(r.Query("conv_id"))).value_or(0);
  if (conv <= 0) {
    writeError(w, 400, "thiếu mã cuộc chat");
    return;
  }
  int64_t n = soNguyen64(TrimSpace(r.Query("n"))).value_or(0);
  if (n <= 0) n = kQACapMacDinh;
  if (n > kQACapToiDa) n = kQACapToiDa;
  const std::string theirs = TrimSpace(r.Query("dau"));

  std::vector<QABanGhi> items;
  auto rows = store_.layTheoConv(conv, static_cast<int>(n));
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (blank(it->CauHoi) && blank(it->TraLoi)) continue;
    items.push_back(*it);
  }
  std::string agent;
  for (const auto& i : items) {
    if (!i.Agent.empty()) {
      agent = i.Agent;
      break;
    }
  }
  if (agent.empty() && s_.core) {
    if (auto c = s_.core->GetConversation(conv); c.ok()) agent = c->AgentID;
  }
  const NhatKyChat nk = seams_.transcripts->zidoriNhatKyPath(conv);
  const bool dangHoi = luotConDo(conv, nk.agentID, nk.path).second;
  const std::string dau = dauCap(items, dangHoi);
  w.header().Set("Cache-Control", "no-store");
  if (!theirs.empty() && theirs == dau) {
    writeJSON(w, 200,
              ordered_json{{"agent", agent}, {"dang_hoi", dangHoi}, {"dau", dau}, {"khong_doi", true}, {"ok", true}});
    return;
  }
  ordered_json cap = ordered_json::array();
  for (const auto& i : items) {
    cap.push_back(ordered_json{{"hoi", i.CauHoi},
                               {"dap", i.TraLoi},
                               {"prompt_id", i.PromptID},
                               {"luc", i.Luc},
                               {"do_tin", i.DoTin},
                               {"nguon", nguonHien(i)}});
  }
  writeJSON(w, 200,
            ordered_json{{"agent", agent}, {"cap", std::move(cap)}, {"dang_hoi", dangHoi}, {"dau", dau}, {"ok", true}});
}

void QA::handleQASoi(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!nguoiGoi(w, r)) return;
  const int64_t conv = soNguyen64(TrimSpace(r.Query("conv_id"))).value_or(0);
  if (conv <= 0) {
    writeError(w, 400, "thiếu conv_id");
    return;
  }
  if (int64_t pid = soNguyen64(TrimSpace(r.Query("boc"))).value_or(0); pid > 0) {
    (void)store_.donRacCu(conv);
    boc(conv, pid, QAMuc::Ep);
    auto rec = store_.lay(pid);
    writeJSON(w, 200, ordered_json{{"co", rec.has_value()}, {"ok", true}, {"qa", qaJSON(rec.value_or(QABanGhi{}))}});
    return;
  }
  const NhatKyChat nk = seams_.transcripts->zidoriNhatKyPath(conv);
  std::string loiDoc;
  std::vector<juvagent::Luot> luot;
  if (!nk.path.empty()) {
    auto doc = juvagent::ReadTranscriptDuoi(nk.agentID, nk.path, nk.sid, kQALuotDuoi);
    if (doc.loi) loiDoc = doc.loi->msg;
    luot = std::move(doc.luot);
  }
  ordered_json cuoi = nullptr;
  for (size_t i = luot.size(); i-- > 0 && (cuoi.is_null() || cuoi.size() < kQALuotCuoi);) {
    if (cuoi.is_null()) cuoi = ordered_json::array();
    cuoi.push_back(
        ordered_json{{"vai", luot[i].Vai}, {"dai", qaSoChu(luot[i].Noi)}, {"dau", qaCatChu(luot[i].Noi, kQADauLuot)}});
  }
  ordered_json man = nullptr;
  for (auto& l : qaDongCuoiManHinh(seams_.phien->screenTail(conv, kQAGioiHanMan), kQASoDongManHinh)) {
    if (man.is_null()) man = ordered_json::array();
    man.push_back(std::move(l));
  }
  writeJSON(w, 200,
            ordered_json{{"agent", nk.agentID},
                         {"cwd", nk.cwd},
                         {"loi_doc", loiDoc},
                         {"luot_cuoi", std::move(cuoi)},
                         {"man_hinh_dong", std::move(man)},
                         {"nhat_ky", nk.path},
                         {"ok", true},
                         {"prompt_moi_nhat", promptMoiNhat(conv)},
                         {"sid", nk.sid},
                         {"so_luot", luot.size()}});
}

}  // namespace juv::server
