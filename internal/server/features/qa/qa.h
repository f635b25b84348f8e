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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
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
};

struct QASeams {
  TranscriptPaths* transcripts = &TranscriptPaths::none();
  ScreenTurnRead* screen = &ScreenTurnRead::none();
  MemoryCounts* memory = &MemoryCounts::none();
  // Unset: the services' session manager.
  std::shared_ptr<QAPhien> phien;
};

// Capture is on unless JUV_QA, trimmed, is exactly "0"; read at each use.
bool qaBat();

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

  // GET /api/agent-qa
  void handleAgentQA(httpd::ResponseWriter& w, httpd::Request& r);

  // AnswerCapture: a prompt saved to the history with its id.
  void nhoPrompt(int64_t conv, int64_t promptID, const std::string& agentID, const std::string& question) override;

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
  };
  std::shared_ptr<TheoDoi> theoDoi(int64_t conv);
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
  // Last, so it is joined before the state above goes.
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
