// Answer capture: each prompt sent to an agent chat is recorded in qa.db
// with its question the moment it is sent; the agent's answer is found in
// its own transcript (by the prompt's "#hex" tag, first line or
// fingerprint) or read off the chat's screen, and stored with its source
// and confidence. GET /api/agent-qa reads a chat's records. Built with the
// shared services and the seams of the transcript, the screen decider and
// the memory store; stop() joins its background work.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/seams.h"
#include "internal/server/features/qa/qa_store.h"
#include "internal/server/features/qa/qa_text.h"

namespace juv::server {

class Services;

// Why an extraction runs: an idle step before the last (provisional), the
// last step, the next prompt or a catch-up (final), the diagnosis route
// (forced), the agent's stop hook.
enum class QAMuc { Tam = 0, Chot = 1, Ep = 2, Hook = 3 };

// What one extraction did, for inspection.
struct QATinSoi {
  int64_t ConvID = 0;
  int64_t PromptID = 0;
  std::string Agent, CauHoi, NhatKy, TraLoi;
  int SoLuot = 0;
  std::string Cach, Tin;
  std::vector<std::string> DongMan;
  std::string ViSao;
};

// What extraction reads of the running sessions.
class QAPhien {
 public:
  virtual ~QAPhien() = default;
  // The last n bytes of the chat's terminal output ("" without a session).
  virtual std::string screenTail(int64_t conv, size_t n) = 0;
  // Whether the chat's session runs; nullopt without a session manager.
  virtual std::optional<bool> running(int64_t conv) = 0;
  // The session's output byte count; nullopt without the session.
  virtual std::optional<uint64_t> outBytes(int64_t conv) = 0;
};

struct QASeams {
  TranscriptPaths* transcripts = &TranscriptPaths::none();
  ScreenTurnRead* screen = &ScreenTurnRead::none();
  MemoryCounts* memory = &MemoryCounts::none();
  // Unset: the services' session manager.
  std::shared_ptr<QAPhien> phien;
};

// The inspection event "qa:soi" of one extraction, sent only to the
// developer account; the transcript store's kind by extension and its path
// shortened to "~/…".
void guiSoi(Services& s, const QATinSoi& t);
std::string qaKhoNhatKy(const std::string& path);
std::string qaNhatKyGon(const std::string& path);

class QA final : public AnswerCapture {
 public:
  QA(Services& s, QASeams seams);
  ~QA() override;
  QA(const QA&) = delete;
  QA& operator=(const QA&) = delete;
  // The background work at the end of the server's construction: the
  // one-time clean-ups of the store.
  void chayDo();
  // Joins every background task.
  void stop();

  // GET /api/agent-qa, /api/agent-qa/cap, /api/agent-qa/soi
  void handleAgentQA(httpd::ResponseWriter& w, httpd::Request& r);
  void handleQACap(httpd::ResponseWriter& w, httpd::Request& r);
  void handleQASoi(httpd::ResponseWriter& w, httpd::Request& r);

  // AnswerCapture: a prompt saved to the history with its id, the agent's
  // stop hook, a step of output silence.
  void nhoPrompt(int64_t conv, int64_t promptID, const std::string& agentID, const std::string& question) override;
  void sauStop(int64_t conv) override { bocVi(conv, "stop-hook"); }
  void bocKhiIm(int64_t conv, uint64_t outBytes, int bac) override;
  int64_t promptTheoDoi(int64_t conv) override;
  // Extracts the chat's tracked prompt in the background for a named reason.
  void bocVi(int64_t conv, const std::string& reason);
  // Extracts the chat's prompts still without an answer (and its screen
  // answers while the screen decider owns it), at most once a minute.
  void bocBu(int64_t conv);
  // The catch-up's clock; replaceable by tests.
  std::function<std::chrono::steady_clock::time_point()> bocBuNow = [] { return std::chrono::steady_clock::now(); };
  // The signature of a compact list, as /cap sends it.
  static std::string dauCap(const std::vector<QABanGhi>& items, bool dangHoi);

  // Finds and stores the answer of a prompt (0: the chat's latest); true
  // when the prompt has an answer afterwards.
  bool boc(int64_t conv, int64_t promptID, QAMuc muc);
  bool bocManHinh(int64_t conv, int64_t promptID, const std::string& agent, const std::string& screen,
                  const std::string& question, const std::string& path, const std::vector<std::string>& dongMan,
                  QAMuc muc);
  // Whether the agent's last turn is still open, and whether it asks the user.
  std::pair<bool, bool> luotConDo(int64_t conv, const std::string& agentID, const std::string& path);
  std::string cauHoiCuaLuot(int64_t conv, int64_t promptID);
  std::string cauPrompt(int64_t conv, int64_t promptID);
  int64_t promptMoiNhat(int64_t conv);
  // The stored turns as text, for an agent that asks for them by tag.
  Result<std::string> nguyenVan(const std::vector<int64_t>& ids);

  QAStore& store() { return store_; }
  // Told of every extraction's inspection message (unset: nobody looks).
  std::function<void(const QATinSoi&)> baoSoi;

 private:
  // The per-chat tracking of the latest recorded prompt.
  struct TheoDoi {
    std::mutex mu;
    uint64_t byteCount = 0;
    std::chrono::steady_clock::time_point doiLuc{};
    int bac = 0;
    int64_t promptID = 0;
    bool manTruoc = false;
    // A stop-hook extraction took the tracked prompt's answer while the
    // output stood at this count: that quiet period is not extracted again.
    bool hookXong = false;
    uint64_t hookByte = 0;
  };
  std::shared_ptr<TheoDoi> theoDoi(int64_t conv);
  // The caller rule of the routes: loopback or login, then the UI or an
  // agent with its key. False when answered.
  bool nguoiGoi(httpd::ResponseWriter& w, const httpd::Request& r);
  void soi(const QATinSoi& t);

  Services& s_;
  QASeams seams_;
  QAStore store_;
  std::mutex soMu_;
  std::map<int64_t, std::shared_ptr<TheoDoi>> so_;
  // The chat's latest prompt id from the cloud, with when it was read.
  std::mutex moiNhatMu_;
  std::map<int64_t, std::pair<int64_t, std::chrono::steady_clock::time_point>> moiNhat_;
  std::once_flag chayDoOnce_;
  std::mutex bocBuMu_;
  std::map<int64_t, std::chrono::steady_clock::time_point> bocBuLast_;
  // Last, so it is joined before the state above goes.
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
