// When answers are taken besides the next prompt: the agent's stop hook
// (retried while the transcript catches up), each step of a chat's output
// silence, and a once-a-minute catch-up of a chat's unanswered prompts; and
// the developer's inspection event of every extraction.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/services.h"
#include "internal/server/features/qa/qa.h"

namespace juv::server {

namespace {

// A stop-hook extraction that found nothing tries once more after this.
constexpr auto kQAHookThuLai = std::chrono::milliseconds(2000);
// While the screen decider owns the chat, the transcript is often written a
// moment after the stop hook: up to three more tries this far apart.
constexpr auto kQAHookChoNhatKy = std::chrono::milliseconds(2500);
constexpr int kQAHookSoLanCho = 3;
constexpr auto kQABocBuCooldown = std::chrono::seconds(60);
constexpr int kQABuToiDa = 10;

std::string catCoDau(const std::string& s, size_t n) {
  std::string t = TrimSpace(s);
  return qaSoChu(t) > n ? qaCatChu(t, n) + "…" : t;
}

}  // namespace

std::string qaKhoNhatKy(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  std::string ext =
      dot == std::string::npos || (sep != std::string::npos && dot < sep) ? "" : ToLower(path.substr(dot));
  if (ext == ".db" || ext == ".sqlite" || ext == ".sqlite3") return "SQLite";
  if (ext == ".json") return "JSON";
  if (ext == ".jsonl" || ext == ".ndjson") return "JSONL";
  return "file chữ";
}

std::string qaNhatKyGon(const std::string& path) {
  if (size_t p = path.find("/.config/"); p != std::string::npos) return "~" + path.substr(p);
  for (const char* d : {"/.cursor/", "/.claude/", "/.codex/", "/.gemini/", "/.local/", "/.grok/", "/.kiro/"}) {
    if (size_t p = path.find(d); p != std::string::npos) return "~" + path.substr(p);
  }
  return path;
}

void guiSoi(Services& s, const QATinSoi& t) {
  // Answers and screen text: only the developer account sees them.
  if (!s.events || t.ConvID <= 0 || !affixDuocSoi()) return;
  std::string man;
  for (const auto& l : t.DongMan) man += (man.empty() ? "" : "\n") + l;
  s.events->send(nlohmann::ordered_json{{"type", "qa:soi"},
                                        {"conv", std::to_string(t.ConvID)},
                                        {"prompt_id", t.PromptID},
                                        {"agent", t.Agent},
                                        {"cau_hoi", catCoDau(t.CauHoi, 300)},
                                        {"kho", qaKhoNhatKy(t.NhatKy)},
                                        {"nhat_ky", qaNhatKyGon(t.NhatKy)},
                                        {"so_luot", t.SoLuot},
                                        {"cach", t.Cach},
                                        {"so_chu", qaSoChu(t.TraLoi)},
                                        {"tra_loi", catCoDau(t.TraLoi, 1200)},
                                        {"man_hinh", catCoDau(man, 1200)},
                                        {"vi_sao", t.ViSao}});
}

void QA::bocVi(int64_t conv, const std::string& reason) {
  if (!qaBat() || conv <= 0) return;
  std::shared_ptr<TheoDoi> td;
  {
    std::lock_guard l(soMu_);
    auto it = so_.find(conv);
    if (it == so_.end()) return;
    td = it->second;
  }
  int64_t pid = 0;
  {
    std::lock_guard l(td->mu);
    pid = td->promptID;
  }
  // No prompt recorded since the host started: the silence steps take the
  // chat's latest prompt from the cloud instead.
  if (pid <= 0) return;
  tasks_.Go("qa/bóc-" + reason, [this, conv, pid, td](std::stop_token st) {
    bool ok = boc(conv, pid, QAMuc::Hook);
    if (!ok) {
      if (!tasks_.Sleep(st, kQAHookThuLai)) return;
      ok = boc(conv, pid, QAMuc::Hook);
    }
    if (ok) {
      const uint64_t n = seams_.phien->outBytes(conv).value_or(0);
      std::lock_guard l(td->mu);
      if (td->promptID == pid) {
        td->bac = 3;
        td->hookXong = true;
        td->hookByte = n;
      }
    }
    if (!seams_.screen->manChuQuyen(conv)) return;
    for (int i = 0; i < kQAHookSoLanCho && !store_.tuNhatKy(pid); ++i) {
      if (!tasks_.Sleep(st, kQAHookChoNhatKy)) return;
      boc(conv, pid, QAMuc::Hook);
    }
    bocBu(conv);
  });
}

void QA::bocKhiIm(int64_t conv, uint64_t outBytes, int bac) {
  if (!qaBat() || conv <= 0 || bac < 1) return;
  int64_t pid = 0;
  {
    auto td = theoDoi(conv);
    std::lock_guard l(td->mu);
    // The stop hook already took this quiet period's answer.
    if (td->hookXong && td->hookByte == outBytes) return;
    td->hookXong = false;
    td->bac = bac;
    pid = td->promptID;
  }
  if (seams_.screen->manChuQuyen(conv) && seams_.screen->manManDangChay(conv)) return;
  const QAMuc muc = bac >= 3 ? QAMuc::Chot : QAMuc::Tam;
  tasks_.Go("qa/bóc", [this, conv, pid, muc] {
    boc(conv, pid, muc);
    bocBu(conv);
  });
}

void QA::bocBu(int64_t conv) {
  if (conv <= 0) return;
  {
    const auto now = bocBuNow();
    std::lock_guard l(bocBuMu_);
    auto it = bocBuLast_.find(conv);
    if (it != bocBuLast_.end() && now - it->second < kQABocBuCooldown) return;
    bocBuLast_[conv] = now;
  }
  std::vector<int64_t> ids = store_.thieuDap(conv, kQABuToiDa);
  if (seams_.screen->manChuQuyen(conv)) {
    for (int64_t id : store_.tamManHinh(conv, kQABuToiDa)) ids.push_back(id);
  }
  for (int64_t id : ids) {
    if (tasks_.Stopping()) return;
    boc(conv, id, QAMuc::Chot);
  }
}

}  // namespace juv::server
