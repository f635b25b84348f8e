#include "internal/server/features/qa/qa.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/base/text.h"
#include "internal/bodau/bodau.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"

namespace juv::server {

using nlohmann::ordered_json;

namespace {

// The records route reads at most this many of a chat's newest records.
constexpr int kQALocToiDa = 500;

// The sessions of the services' session manager, by the chat's key.
class PhienCuaDichVu final : public QAPhien {
 public:
  explicit PhienCuaDichVu(Services& s) : s_(s) {}
  std::string screenTail(int64_t conv, size_t n) override {
    auto* m = s_.agentParts.spawn.get();
    return m ? m->ScreenTail(std::to_string(conv), n) : "";
  }
  std::optional<bool> running(int64_t conv) override {
    auto* m = s_.agentParts.spawn.get();
    if (!m) return std::nullopt;
    return m->IsRunning(std::to_string(conv));
  }
  std::optional<uint64_t> outBytes(int64_t conv) override {
    auto* m = s_.agentParts.spawn.get();
    if (!m) return std::nullopt;
    auto [n, ok] = m->OutBytes(std::to_string(conv));
    if (!ok) return std::nullopt;
    return n;
  }

 private:
  Services& s_;
};

// A decimal query value; anything else counts as 0.
int64_t soTruyVan(const httpd::Request& r, const char* key) { return soNguyen64(TrimSpace(r.Query(key))).value_or(0); }

int64_t bayGioGiay() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ordered_json danhSach(const std::vector<QABanGhi>& rows) {
  if (rows.empty()) return nullptr;
  ordered_json ds = ordered_json::array();
  for (const auto& r : rows) ds.push_back(qaJSON(r));
  return ds;
}

}  // namespace

QA::QA(Services& s, QASeams seams) : s_(s), seams_(std::move(seams)), store_([] { return configDirOrTemp(); }) {
  if (!seams_.phien) seams_.phien = std::make_shared<PhienCuaDichVu>(s_);
  store_.quenSoNo = [m = seams_.memory](const std::vector<int64_t>& ids) { m->zidoriQuenSoNoTheoLuot(ids); };
  // A row newly final (or a final answer changed) goes to every web tab.
  store_.sauGhi = [this](const QABanGhi& r) {
    if (!s_.events) return;
    s_.events->send(nlohmann::json{{"type", "qa.ready"},
                                   {"conv_id", r.ConvID},
                                   {"prompt_id", r.PromptID},
                                   {"chot", 1},
                                   {"nguon", r.Nguon},
                                   {"tra_loi", r.TraLoi}});
  };

  baoSoi = [this](const QATinSoi& t) { guiSoi(s_, t); };
}

QA::~QA() { stop(); }

void QA::stop() { tasks_.Stop(); }

void QA::chayDo() {
  if (!qaBat()) return;
  std::call_once(chayDoOnce_, [this] {
    tasks_.Go("qa/dọn-khoá-sai", [this] {
      store_.donKhoaSaiMotLan();
      store_.donRacCuMotLan();
    });
  });
}

std::shared_ptr<QA::TheoDoi> QA::theoDoi(int64_t conv) {
  std::lock_guard l(soMu_);
  auto& p = so_[conv];
  if (!p) p = std::make_shared<TheoDoi>();
  return p;
}

void QA::nhoPrompt(int64_t conv, int64_t promptID, const std::string& agentID, const std::string& question) {
  if (!qaBat() || conv <= 0 || promptID <= 0) return;
  if (Status st = store_.ghiCauHoi(promptID, conv, agentID, question); !st.ok()) {
    logx::Printf("qa: không cất được câu hỏi (prompt={}): {}", promptID, st.error().msg);
  } else {
    seams_.memory->zidoriXetToiHan(conv);
  }
  int64_t truoc = 0;
  {
    auto td = theoDoi(conv);
    std::lock_guard l(td->mu);
    truoc = td->promptID;
    td->promptID = promptID;
    td->bac = 0;
    td->doiLuc = std::chrono::steady_clock::now();
    td->hookXong = false;
  }
  // The silence tick counts its steps from this prompt on.
  s_.turn.load()->promptMoi(conv);
  // The previous prompt's turn ended with this one: its answer is final now,
  // unless the screen still reads as running.
  if (truoc > 0 && truoc != promptID && !store_.daChot(truoc) && !seams_.screen->manManDangChay(conv)) {
    tasks_.Go("qa/bóc-lượt-trước", [this, conv, truoc] { boc(conv, truoc, QAMuc::Chot); });
  }
}

int64_t QA::promptTheoDoi(int64_t conv) {
  std::shared_ptr<TheoDoi> td;
  {
    std::lock_guard l(soMu_);
    auto it = so_.find(conv);
    if (it == so_.end()) return 0;
    td = it->second;
  }
  std::lock_guard l(td->mu);
  return td->promptID;
}

void QA::soi(const QATinSoi& t) {
  if (baoSoi) baoSoi(t);
}

Result<std::string> QA::nguyenVan(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Err("không có mã lượt nào");
  std::string out;
  bool co = false;
  for (int64_t id : ids) {
    const std::string the = "#" + qaHex(id);
    auto r = store_.lay(id);
    if (!r) {
      out += "\n── " + the + " — kho dưới máy này không có lượt ấy\n";
      continue;
    }
    co = true;
    if (!out.empty()) out += "\n";
    out += "── " + the;
    if (!r->Agent.empty()) out += "  (" + r->Agent + ")";
    out += "\n";
    if (std::string q = TrimSpace(r->CauHoi); !q.empty()) out += "Người dùng: " + q + "\n";
    if (std::string a = TrimSpace(r->TraLoi); !a.empty()) out += "Agent: " + a + "\n";
  }
  if (!co) return Err("mấy lượt ấy không có trong kho dưới máy này");
  return TrimSpace(out);
}

bool QA::nguoiGoi(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (!clientIsLoopback(r) && !s_.requireAuth(w)) return false;
  // Every question and answer of the owner: the owner's UI or an agent with
  // its key, not any program that can reach the port.
  if (!s_.laChuMayGoi(r, nullptr) && !(s_.laAgentCoKhoa && s_.laAgentCoKhoa(r))) {
    writeError(w, 403, "nguồn gọi không được phép");
    return false;
  }
  return true;
}

void QA::handleAgentQA(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!nguoiGoi(w, r)) return;
  // Keys in the order the replies have always had them (alphabetical).
  if (int64_t pid = soTruyVan(r, "prompt_id"); pid > 0) {
    auto rec = store_.lay(pid);
    if (!rec) {
      writeJSON(w, 200, ordered_json{{"co", false}, {"ok", true}});
      return;
    }
    writeJSON(w, 200, ordered_json{{"co", true}, {"ok", true}, {"qa", qaJSON(*rec)}});
    return;
  }
  const int64_t conv = soTruyVan(r, "conv_id");
  if (conv <= 0) {
    writeError(w, 400, "cần prompt_id hoặc conv_id");
    return;
  }
  int64_t limit = soTruyVan(r, "limit");
  if (limit < 1 || limit > kQALocToiDa) limit = 50;
  const std::string q = TrimSpace(r.Query("q"));
  const int64_t gio = soTruyVan(r, "gio");
  if (q.empty() && gio <= 0) {
    auto rows = store_.layTheoConv(conv, static_cast<int>(limit));
    writeJSON(w, 200, ordered_json{{"ds", danhSach(rows)}, {"ok", true}, {"so", rows.size()}});
    return;
  }
  const std::string can = bodau::ChuThuong(q);
  const int64_t tu = gio > 0 ? bayGioGiay() - gio * 3600 : 0;
  std::vector<QABanGhi> out;
  for (auto& rec : store_.layTheoConv(conv, kQALocToiDa)) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (gio > 0 && rec.Luc < tu) continue;
    if (!can.empty() && bodau::ChuThuong(rec.CauHoi + "\n" + rec.TraLoi).find(can) == std::string::npos) continue;
    out.push_back(std::move(rec));
  }
  writeJSON(
      w, 200,
      ordered_json{
          {"ds", danhSach(out)}, {"loc", ordered_json{{"gio", gio}, {"q", q}}}, {"ok", true}, {"so", out.size()}});
}

}  // namespace juv::server
