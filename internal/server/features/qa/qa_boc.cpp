// Finding a prompt's answer: the agent's transcript first (the prompt's
// user turn and every agent turn after it), else the chat's screen read
// backwards to the prompt's line; and the cloud lookups of a chat's prompts.
#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/juvagent/transcript.h"
#include "internal/juvagent/unfinished.h"
#include "internal/logx/log.h"
#include "internal/server/core/services.h"
#include "internal/server/features/qa/qa.h"

namespace juv::server {

namespace {

// A transcript untouched this long holds no open turn.
constexpr int64_t kQANhatKyImLauGiay = 600;
// A chat's latest prompt id from the cloud is reused this long.
constexpr auto kQAMoiNhatCache = std::chrono::seconds(20);

bool coChu(const std::string& s) { return !TrimSpace(s).empty(); }

std::string boiCua(QAMuc muc) { return muc == QAMuc::Hook ? "hook" : ""; }

// The cloud's prompt history of a chat; nullopt on any failure.
std::optional<nlohmann::json> promptsCuaChat(Services& s, int64_t conv, int limit) {
  auto a =
      s.cloud.callRaw("GET", fmt::format("/api/app/prompts?limit={}&conversation_id={}", limit, conv), std::nullopt);
  if (!a.ok() || a.status < 200 || a.status > 299) return std::nullopt;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("prompts");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  return *it;
}

int64_t soCua(const nlohmann::json& e, const char* k) {
  auto it = e.find(k);
  return it != e.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string QA::cauPrompt(int64_t conv, int64_t promptID) {
  auto list = promptsCuaChat(s_, conv, 50);
  if (!list) return "";
  for (const auto& e : *list) {
    if (!e.is_object() || soCua(e, "id") != promptID || soCua(e, "conversation_id") != conv) continue;
    auto it = e.find("prompt");
    return it != e.end() && it->is_string() ? it->get<std::string>() : "";
  }
  return "";
}

std::string QA::cauHoiCuaLuot(int64_t conv, int64_t promptID) {
  if (auto r = store_.lay(promptID); r && coChu(r->CauHoi)) return r->CauHoi;
  return cauPrompt(conv, promptID);
}

int64_t QA::promptMoiNhat(int64_t conv) {
  if (conv <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(moiNhatMu_);
    if (auto it = moiNhat_.find(conv); it != moiNhat_.end() && now - it->second.second < kQAMoiNhatCache)
      return it->second.first;
  }
  auto list = promptsCuaChat(s_, conv, 1);
  if (!list) return 0;
  int64_t best = 0;
  for (const auto& e : *list) {
    if (e.is_object() && soCua(e, "conversation_id") == conv) best = std::max(best, soCua(e, "id"));
  }
  std::lock_guard l(moiNhatMu_);
  moiNhat_[conv] = {best, now};
  return best;
}

std::pair<bool, bool> QA::luotConDo(int64_t conv, const std::string& agentID, const std::string& path) {
  juvagent::ChuaXong cx = juvagent::LuotChuaXong(agentID, path);
  if (!cx.biet || !cx.chuaXong) return {false, false};
  // An agent waiting for the user's answer holds the turn only while it runs.
  if (cx.hoiNguoi) return {seams_.phien->running(conv).value_or(false), true};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {true, false};
  return {std::time(nullptr) - st.st_mtime <= kQANhatKyImLauGiay, false};
}

bool QA::boc(int64_t conv, int64_t promptID, QAMuc muc) {
  if (promptID < 1) promptID = promptMoiNhat(conv);
  if (promptID < 1) return false;
  const auto cu = store_.lay(promptID);
  if (cu) {
    const bool tuNhatKy = coChu(cu->TraLoi) && cu->Nguon != "man-hinh";
    // A final transcript answer is not redone, except by a stop hook while
    // no stop-hook write has finalised it; a provisional pass never
    // replaces a transcript answer.
    if (muc != QAMuc::Ep && cu->Chot > 0 && tuNhatKy && (muc != QAMuc::Hook || cu->ChotBoi == "hook")) return true;
    if (muc == QAMuc::Tam && tuNhatKy) return true;
  }
  const std::string screen = seams_.phien->screenTail(conv, kQAManTronBo);
  const std::string question = cauHoiCuaLuot(conv, promptID);
  const auto dongMan = qaDongCuoiManHinh(screen, kQASoDongManHinh);
  const NhatKyChat nk = seams_.transcripts->zidoriNhatKyPath(conv);

  QATinSoi t;
  t.ConvID = conv;
  t.PromptID = promptID;
  t.Agent = nk.agentID;
  t.CauHoi = question;
  t.NhatKy = nk.path;
  t.DongMan = dongMan;

  auto [mo, hoi] = luotConDo(conv, nk.agentID, nk.path);
  if (mo) {
    t.ViSao = hoi ? "agent đang treo câu hỏi cho người dùng — hoãn bóc tới khi có người trả lời"
                  : "lượt còn dở (còn chờ kết quả công cụ) — hoãn bóc";
    soi(t);
    return false;
  }
  std::vector<QALuot> luot;
  if (!nk.path.empty()) {
    auto doc = juvagent::ReadTranscriptDuoi(nk.agentID, nk.path, nk.sid, kQALuotDuoi);
    for (auto& l : doc.luot) luot.push_back(QALuot{l.Vai == juvagent::kVaiNguoiDung, std::move(l.Noi)});
  }
  if (luot.empty() || TrimSpace(question).empty())
    return bocManHinh(conv, promptID, nk.agentID, screen, question, nk.path, dongMan, muc);

  auto [idx, dung] = qaTimLuotHoiCoMuc(luot, question, promptID);
  std::string dap;
  if (idx >= 0) dap = qaDapSauLuotCo(luot, idx, seams_.screen->manPhienCoBang(conv));
  if (idx < 0 || dap.empty()) {
    logx::Printf("qa #{} prompt {}: nhật ký {} lượt mà không lần ra câu hỏi — bóc màn hình", conv, promptID,
                 luot.size());
    return bocManHinh(conv, promptID, nk.agentID, screen, question, nk.path, dongMan, muc);
  }
  const std::string tin = dung ? "dung" : "gan";
  const std::string cach =
      dung ? fmt::format("khớp ĐÚNG NGUYÊN VĂN câu hỏi ở lượt {}/{} → lấy trọn phần đáp ngay sau", idx + 1, luot.size())
           : fmt::format("khớp GẦN ĐÚNG câu hỏi ở lượt {}/{} (bản tiêm có thêm câu chèn) → lấy trọn phần đáp ngay sau",
                         idx + 1, luot.size());
  QABanGhi rec;
  rec.PromptID = promptID;
  rec.ConvID = conv;
  rec.Agent = nk.agentID;
  rec.TraLoi = dap;
  rec.DoTin = qaDiemTin(tin);
  rec.Nguon = tin;
  rec.Chot = muc == QAMuc::Tam ? 0 : 1;
  rec.ChotBoi = boiCua(muc);
  if (Status st = store_.ghi(rec); !st.ok()) {
    logx::Printf("qa #{} prompt {}: không cất được — {}", conv, promptID, st.error().msg);
    return false;
  }
  if (cu && cu->Nguon == "man-hinh") {
    if (Status st = store_.moLaiTamBo(promptID); !st.ok())
      logx::Printf("qa #{} prompt {}: không mở lại được bậc tạm bỏ — {}", conv, promptID, st.error().msg);
  }
  logx::Printf("qa #{} prompt {}: cất {} chữ ({}, {}, cwd {})", conv, promptID, qaSoChu(dap), tin, nk.agentID, nk.cwd);
  t.TraLoi = dap;
  t.SoLuot = static_cast<int>(luot.size());
  t.Cach = cach;
  t.Tin = tin;
  soi(t);
  return true;
}

bool QA::bocManHinh(int64_t conv, int64_t promptID, const std::string& agent, const std::string& screen,
                    const std::string& question, const std::string& path, const std::vector<std::string>& dongMan,
                    QAMuc muc) {
  if (muc != QAMuc::Ep) {
    if (auto cu = store_.lay(promptID); cu && cu->Chot > 0 && coChu(cu->TraLoi)) return true;
  }
  std::string dap = qaBocTuManHinhThe(screen, question, promptID);
  if (seams_.screen->manChuQuyen(conv) && !dap.empty() && qaLaRacDangChay(dap)) {
    logx::Printf("qa #{} prompt {}: bản màn hình là chữ rác của lượt đang chạy — bỏ, đợi nhật ký", conv, promptID);
    dap.clear();
  }
  QATinSoi t;
  t.ConvID = conv;
  t.PromptID = promptID;
  t.Agent = agent;
  t.CauHoi = question;
  t.NhatKy = path;
  t.DongMan = dongMan;
  if (dap.empty()) {
    t.ViSao = "không lần ra câu hỏi trên màn hình — bỏ lượt";
    soi(t);
    return false;
  }
  QABanGhi rec;
  rec.PromptID = promptID;
  rec.ConvID = conv;
  rec.Agent = agent;
  rec.TraLoi = dap;
  rec.DoTin = 1;
  rec.Nguon = "man-hinh";
  rec.Chot = 0;
  rec.ChotBoi = boiCua(muc);
  if (Status st = store_.ghi(rec); !st.ok()) {
    logx::Printf("qa #{} prompt {}: không cất được bản màn hình — {}", conv, promptID, st.error().msg);
    return false;
  }
  logx::Printf("qa #{} prompt {}: cất {} chữ bóc từ màn hình", conv, promptID, qaSoChu(dap));
  t.TraLoi = dap;
  t.Cach = "nhật ký không dùng được → đọc ngược MÀN HÌNH tới dòng chứa câu hỏi, lấy trọn phần sau";
  t.Tin = "mo";
  soi(t);
  return true;
}

}  // namespace juv::server
