#include "internal/server/features/groups/delegate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/errors.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/groups/groups.h"
#include "internal/server/features/groups/groups_body.h"
#include "internal/server/features/groups/say.h"
#include "platform/platform.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;
using namespace groups_detail;

namespace {

// Tasks and their texts are bounded like any body.
constexpr size_t kDelegateBodyMax = 1u << 20;
constexpr int kDelegateLogWindow = 200;

std::optional<std::chrono::milliseconds> envMillis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 3600000) return std::nullopt;
  return std::chrono::milliseconds(n);
}

std::string urlOf(const std::string& localURL, const char* path) {
  std::string port = localURLPort(localURL);
  if (port.empty()) port = "8765";
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

}  // namespace

GroupTimes groupTimesFromEnv() {
  GroupTimes t;
  if (auto v = envMillis("JUV_DELEGATE_LIMIT_MS")) t.delegateLimit = *v;
  if (auto v = envMillis("JUV_DELEGATE_NUDGE_MS")) t.nudgeEvery = *v;
  if (auto v = envMillis("JUV_LEAD_REMINDER_MS")) t.reminderEvery = *v;
  return t;
}

// ---------------------------------------------------------------------------
// The job table.

void DelegateJobs::put(const DelegateJob& j) {
  std::lock_guard l(mu_);
  jobs_[j.jobID] = j;
}

std::optional<DelegateJob> DelegateJobs::get(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void DelegateJobs::remove(const std::string& id) {
  std::lock_guard l(mu_);
  jobs_.erase(id);
}

std::vector<DelegateJob> DelegateJobs::ofGroup(const std::string& groupID) {
  std::lock_guard l(mu_);
  std::vector<DelegateJob> out;
  for (const auto& [id, j] : jobs_)
    if (j.groupID == groupID) out.push_back(j);
  return out;
}

std::string DelegateJobs::pendingFor(const std::string& groupID, const std::string& slaveKey) {
  std::lock_guard l(mu_);
  for (const auto& [id, j] : jobs_)
    if (j.groupID == groupID && j.slaveKey == slaveKey) return id;
  return "";
}

void DelegateJobs::markAborted(const std::string& groupID) {
  const std::string id = TrimSpace(groupID);
  if (id.empty()) return;
  std::lock_guard l(mu_);
  aborted_.insert(id);
}

void DelegateJobs::clearAborted(const std::string& groupID) {
  std::lock_guard l(mu_);
  aborted_.erase(TrimSpace(groupID));
}

bool DelegateJobs::isAborted(const std::string& groupID) {
  std::lock_guard l(mu_);
  return aborted_.count(TrimSpace(groupID)) > 0;
}

// ---------------------------------------------------------------------------
// Texts.

std::string genAgentChatJobID() {
  unsigned char b[6];
  if (!platform::RandomBytes(b, sizeof b)) return "";
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned char c : b) {
    h += hex[c >> 4];
    h += hex[c & 15];
  }
  return fmt::format("job-{}-{}", static_cast<int64_t>(std::time(nullptr)), h);
}

std::string agentChatDelegateLocalURL(const std::string& localURL) {
  return urlOf(localURL, "/api/agent-chat/delegate");
}
std::string agentChatPingLocalURL(const std::string& localURL) { return urlOf(localURL, "/api/agent-chat/ping"); }
std::string agentChatResultLocalURL(const std::string& localURL) { return urlOf(localURL, "/api/agent-chat/result"); }

std::string buildSlaveReportCurl(const std::string& sayURL, const std::string& groupID, const std::string& memberKey,
                                 const std::string& leadKey, const std::string& jobID, int termMax) {
  const std::map<std::string, std::string> body{{"type", "report"},
                                                {"full_report", "báo cáo đầy đủ"},
                                                {"require_lead_answer", "0"},
                                                {"group_id", groupID},
                                                {"from", memberKey},
                                                {"to", leadKey},
                                                {"job_id", jobID},
                                                {"short_report", fmt::format("≤{} chữ", termMax)}};
  return fmt::format("juv api POST '{}' '{}'", sayURL, sayJSONBody(body));
}

std::string buildDelegateSlaveInjectPrompt(const std::string& jobID, const std::string& task,
                                           const std::string& groupID, const std::string& leadKey, int termMax,
                                           const std::string& memberKey, bool memberLocal, const std::string& sayURL) {
  const std::string t = TrimSpace(task);
  if (memberLocal) {
    return fmt::format(
        "[Việc từ lead — job {}] {}\n\nLàm xong, GHI báo cáo vào file {} trong thư mục làm việc của bạn.\nTheo ĐÚNG "
        "mẫu "
        "(dễ hơn JSON); chỉ thay Short và Full, giữ Groupid/Taskid, kết thúc bằng End:\n\n{}\n\nỞ terminal chỉ in TỐI "
        "ĐA {} chữ.",
        jobID, t, agentChatReportFileRelName(jobID), delegateReportTemplate(groupID, jobID, termMax), termMax);
  }
  return fmt::format("[Việc từ lead — job {}] {}\n\nXong báo cáo qua:\n{}\n\nỞ terminal chỉ in TỐI ĐA {} chữ.", jobID,
                     t, buildSlaveReportCurl(sayURL, groupID, memberKey, leadKey, jobID, termMax), termMax);
}

std::string delegateResultSuccessLine(const std::string& jobID, const std::string& label, const std::string& shortText,
                                      int termMax) {
  return fmt::format("[✓ job {} · {}] {} (full: /result job {})", jobID, label,
                     agentChatTextSnippet(shortText, termMax > 0 ? termMax : 30), jobID);
}

std::string delegateDiedLine(const std::string& jobID, const std::string& label) {
  return fmt::format("[✗ job {} · {}] slave đã dừng — giao lại nếu cần.", jobID, label);
}

std::string delegateTimeoutLine(const std::string& jobID) {
  return fmt::format("[⏳ job {}] quá 20' chưa có kết quả.", jobID);
}

std::string delegatePendingNudgeLine(const std::string& pingURL, const std::string& memberKey) {
  return fmt::format(
      "Xong chưa? Slave nào TREO thì restart nó: GET {}?slaveid={}. Đừng chờ vô hạn — restart hoặc giao con khác.",
      pingURL, TrimSpace(memberKey));
}

std::string buildDelegateSlavePingPrompt(const std::string& jobID) {
  if (jobID.empty()) return "Xong chưa?";
  return fmt::format("Xong chưa? (job {}) — tiếp tục và báo cáo khi xong.", jobID);
}

// ---------------------------------------------------------------------------
// The feature's side.

Groups::~Groups() { stop(); }

void Groups::stop() { tasks_.Stop(); }

void Groups::markGroupDelegateAborted(const std::string& groupID) { jobs_.markAborted(groupID); }
void Groups::clearGroupDelegateAborted(const std::string& groupID) { jobs_.clearAborted(groupID); }
bool Groups::isGroupDelegateAborted(const std::string& groupID) { return jobs_.isAborted(groupID); }

std::string Groups::delegateSlaveLabel(const std::string& key) {
  const std::string k = TrimSpace(key);
  std::string title;
  if (auto t = parseAgentChatTargetKey(k); t && s_.core) {
    if (auto c = s_.core->GetConversation(t->conv); c.ok()) title = TrimSpace(c->Title);
  }
  return title.empty() ? k : title;
}

bool Groups::convPTYRunning(int64_t conv) {
  return s_.agentParts.spawn && s_.agentParts.spawn->IsRunning(std::to_string(conv));
}

std::string Groups::resolveAgentChatSlaveCwd(int64_t conv) {
  // Where the member's agent was started is where it writes.
  if (seams_.ops) {
    if (std::string d = TrimSpace(seams_.ops->convSpawnCwd(conv)); !d.empty()) return d;
  }
  if (!s_.core) return "";
  auto c = s_.core->GetConversation(conv);
  if (!c.ok()) return "";
  auto p = s_.core->GetProject(c->ProjectID);
  return p.ok() ? TrimSpace(p->Cwd) : "";
}

std::string Groups::reportFallbackDir() {
  auto d = config::Dir();
  if (!d.ok() || d->empty()) return "";
  const std::string dir = (std::filesystem::path(*d) / "delegate-reports").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (::chmod(dir.c_str(), 0700) != 0) return "";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return dir;
}

int Groups::stopPendingDelegateJobs(const std::string& token, const std::string& groupID, const std::string& shortText,
                                    const std::string& fullText) {
  const std::string gid = TrimSpace(groupID), tok = TrimSpace(token), sh = TrimSpace(shortText);
  std::vector<DelegateJob> jobs = jobs_.ofGroup(gid);
  for (const auto& j : jobs) {
    if (!tok.empty() && !sh.empty()) {
      std::string result = TrimSpace(fullText);
      if (result.empty()) result = fmt::format("Job {} ({}) dừng — {}", j.jobID, delegateSlaveLabel(j.slaveKey), sh);
      seams_.store->appendLog(tok, gid, j.slaveKey, j.leadKey, 0, "report", sh, result, "stopped", j.jobID);
    }
    jobs_.remove(j.jobID);
  }
  return static_cast<int>(jobs.size());
}

Status Groups::restartConvHardInject(int64_t conv, const std::string& groupID, const std::string& prompt,
                                     const std::string& reason) {
  const std::string key = std::to_string(conv);
  if (s_.agentParts.agents) {
    agentwrapper::ActRequest stop;
    stop.ConvKey = key;
    auto out = s_.agentParts.agents->Do("", agentwrapper::kStop, &stop);
    if (!out.err.ok() && out.err.error().is(agentspawn::KindConSong))
      return Err(fmt::format("không mở lại cuộc chat {}: {}", conv, out.err.error().msg));
  }
  s_.broadcastPtySync();
  if (!seams_.ops) return Err("chưa có bộ quản lý phiên");
  if (Status st = seams_.ops->ensureConvPTYStarted(conv); !st.ok()) return st;
  const std::string p = TrimSpace(prompt);
  Status sent = seams_.ops->sendPromptPTY(conv, key, p);
  seams_.ops->logInjectAudit(conv, p, groupID, reason);
  return sent;
}

void Groups::injectDelegatePendingNudgeToLead(const DelegateJob& job) {
  auto k = parseAgentChatTargetKey(job.leadKey);
  if (!k || !seams_.ops) return;
  const std::string line = delegatePendingNudgeLine(agentChatPingLocalURL(s_.localURL), job.slaveKey);
  if (seams_.ops->injectConvPromptOnly(k->conv, line).ok()) seams_.ops->logNudgeEntry(k->conv, job.groupID, line);
}

Groups::WaitOutcome Groups::waitDelegateJob(std::stop_token st, const std::string& token, const DelegateJob& job) {
  using Clock = std::chrono::steady_clock;
  safego::Clock& clock = tasks_.clock();
  GroupStore& store = *seams_.store;
  const auto limit = times_.delegateLimit.count() > 0 ? times_.delegateLimit : std::chrono::minutes(20);
  const Clock::time_point deadline = clock.Now() + limit;
  const bool fileMode = isLocalTargetKey(job.slaveKey, store.device());
  std::string path;
  if (fileMode) {
    const std::string fallback = job.cwd.empty() ? reportFallbackDir() : "";
    if (!job.cwd.empty() || !fallback.empty()) path = agentChatReportFilePath(job.jobID, job.cwd, fallback);
  }
  ReportPollMemory mem;
  std::optional<int64_t> watch;
  if (fileMode) {
    if (auto k = parseAgentChatTargetKey(job.slaveKey)) watch = k->conv;
  }
  int dead = 0;
  const Clock::time_point start = job.createdAt == Clock::time_point{} ? clock.Now() : job.createdAt;
  std::optional<Clock::time_point> lastNudge;
  ReportIngestJob ingest;
  ingest.groupID = job.groupID;
  ingest.jobID = job.jobID;
  ingest.stableFor = times_.stableFor;
  ingest.logReport = [&](const ReportFileContent& c, const std::string& shortText) {
    if (token.empty()) return;
    store.appendLog(token, job.groupID, job.slaveKey, job.leadKey, c.requireLeadAnswer, "report", shortText, c.fullText,
                    "report", job.jobID);
  };
  while (clock.Now() < deadline) {
    if (st.stop_requested() || store.isGroupDone(job.groupID) || jobs_.isAborted(job.groupID)) return {};
    if (!fileMode) {
      if (!token.empty()) {
        auto log = store.listLog(token, job.groupID, kDelegateLogWindow);
        if (log.ok()) {
          if (auto rep = findDelegateReport(*log, job.jobID, job.slaveKey)) return {WaitEnd::report, *rep};
        }
      }
    } else if (!path.empty()) {
      ingest.now = clock.Now();
      if (auto rep = tryIngestReportFile(path, mem, ingest)) return {WaitEnd::report, *rep};
    }
    if (watch) {
      if (convPTYRunning(*watch)) {
        dead = 0;
      } else if (++dead >= 2) {
        return {WaitEnd::died, {}};
      }
    }
    const bool alive = !watch || convPTYRunning(*watch);
    if (alive && clock.Now() - (lastNudge ? *lastNudge : start) >= times_.nudgeEvery) {
      injectDelegatePendingNudgeToLead(job);
      lastNudge = clock.Now();
    }
    if (!tasks_.Sleep(st, times_.poll)) return {};
  }
  return {WaitEnd::timedOut, {}};
}

void Groups::runDelegateWorker(std::stop_token st, const std::string& token, const DelegateJob& job) {
  // The job leaves the table however the worker ends.
  struct Forget {
    DelegateJobs& jobs;
    const std::string& id;
    ~Forget() { jobs.remove(id); }
  } forget{jobs_, job.jobID};
  GroupStore& store = *seams_.store;
  auto over = [&] { return st.stop_requested() || store.isGroupDone(job.groupID) || jobs_.isAborted(job.groupID); };
  if (over()) return;
  WaitOutcome out = waitDelegateJob(st, token, job);
  if (out.end == WaitEnd::ended || over()) return;
  const std::string label = delegateSlaveLabel(job.slaveKey);
  std::string line;
  switch (out.end) {
    case WaitEnd::report: {
      std::string shortText = out.report.shortReport.empty() ? out.report.fullReport : out.report.shortReport;
      line = delegateResultSuccessLine(job.jobID, label, shortText, job.termMax);
      break;
    }
    case WaitEnd::died:
      line = delegateDiedLine(job.jobID, label);
      if (!token.empty())
        store.appendLog(token, job.groupID, job.slaveKey, job.leadKey, 0, "report", "⛔ slave dừng — chưa báo cáo",
                        "Slave " + label + " đã dừng trước khi báo cáo (job " + job.jobID + ").", "stopped", job.jobID);
      break;
    case WaitEnd::timedOut:
      line = delegateTimeoutLine(job.jobID);
      if (!token.empty())
        store.appendLog(token, job.groupID, job.slaveKey, job.leadKey, 0, "report", "⏳ quá hạn — chưa có kết quả",
                        "Job " + job.jobID + " quá thời gian chờ, chưa có kết quả.", "timeout", job.jobID);
      break;
    case WaitEnd::ended:
      return;
  }
  if (!TrimSpace(line).empty() && seams_.ops)
    (void)seams_.ops->injectTargetKeyPrompt(job.leadKey, line, job.groupID, "result");
}

// ---------------------------------------------------------------------------
// Routes.

void Groups::handleAgentChatDelegate(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) return writeError(w, 403, "chỉ nhận từ localhost/tunnel");
  // Only the owner's page or a chat's own agent; which chat is checked once
  // the group is known.
  const bool owner = s_.laChuMayGoi(r, nullptr);
  const std::optional<int64_t> caller = owner ? std::nullopt : convCuaNguoiGoi(s_, r);
  if (!owner && !caller) return tuChoiNguonLa(w);
  auto j = docThanJSON(r, kDelegateBodyMax);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string jobQuery = TrimSpace(b.str("job_id"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  if (!jobQuery.empty()) {
    auto job = jobs_.get(jobQuery);
    if (!job) return writeError(w, 404, "không tìm thấy job");
    return writeJSON(
        w, 200,
        nlohmann::ordered_json{{"ok", true},
                               {"job_id", job->jobID},
                               {"accepted", true},
                               {"note", "Job đang chạy nền — kết quả tự về terminal lead, không cần poll lại."}});
  }
  const std::string groupID = TrimSpace(b.str("group_id"));
  const std::string to = TrimSpace(b.str("to"));
  const std::string task = TrimSpace(b.str("task"));
  const std::string shortAsked = TrimSpace(b.str("short"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (groupID.empty() || to.empty()) return writeError(w, 400, "thiếu group_id hoặc to");
  if (!chanDichKey(w, r, to)) return;
  GroupStore& store = *seams_.store;
  if (store.isGroupDone(groupID))
    return writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"ignored", true}, {"note", "group done"}});
  jobs_.clearAborted(groupID);
  auto g = store.groupSessionByGroupID(groupID);
  if (!g) return writeGroupNotFound(w, store, 404, "không tìm thấy nhóm");
  const std::string lead = TrimSpace(g->leadKey);
  const std::string& device = store.device();
  if (!owner && agentChatTargetKey(device, *caller) != lead) {
    logx::Printf("agent-chat delegate: từ chối conv={} (lead {})", *caller, lead);
    return writeError(w, 403, "nguồn gọi không được phép");
  }
  bool member = false;
  for (const auto& k : uniqueAgentChatKeys(g->members, lead)) member = member || k == to;
  if (!member) return writeError(w, 400, "to không thuộc nhóm");
  if (lead.empty() || !isLocalTargetKey(lead, device))
    return writeError(w, 400, "delegate chỉ chạy trên máy giữ lead local");
  if (task.empty()) return writeError(w, 400, "thiếu task");
  const std::string id = genAgentChatJobID();
  if (id.empty()) return writeError(w, 500, "không tạo được job id");
  const std::string shortTask = shortAsked.empty() ? agentChatTextSnippet(task, 80) : shortAsked;
  // Written before delivery; it stays when delivery fails.
  store.appendLog(token, groupID, lead, to, 0, "task", shortTask, task, "task", id);
  const int termMax = g->termMaxWords < 1 ? 30 : static_cast<int>(g->termMaxWords);
  const bool local = isLocalTargetKey(to, device);
  const std::string prompt =
      buildDelegateSlaveInjectPrompt(id, task, groupID, lead, termMax, to, local, agentChatSayLocalURL(s_.localURL));
  std::string cwd;
  if (local) {
    if (!seams_.ops) return writeError(w, 502, "chưa có bộ quản lý phiên");
    if (Status st = seams_.ops->injectTargetKeyPrompt(to, prompt, groupID, "delegate"); !st.ok())
      return writeError(w, 502, st.error().message());
    // Read once the member runs: where its agent was started is where it writes.
    cwd = resolveAgentChatSlaveCwd(parseAgentChatTargetKey(to)->conv);
  } else {
    if (g->password.empty()) return writeError(w, 400, "nhóm thiếu password cho remote");
    if (Status st = store.sayInject(token, groupID, lead, to, prompt, g->password); !st.ok())
      return writeError(w, 502, st.error().message());
  }
  DelegateJob job{groupID, id, lead, to, task, cwd, termMax, tasks_.clock().Now()};
  jobs_.put(job);
  if (!tasks_.Go("agent-chat/delegate-worker/" + id,
                 [this, token, job](std::stop_token st) { runDelegateWorker(st, token, job); })) {
    jobs_.remove(id);
    return writeError(w, 503, "máy chủ đang dừng");
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"job_id", id}, {"accepted", true}});
}

void Groups::handleAgentChatPing(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) return writeError(w, 403, "chỉ nhận từ localhost/tunnel");
  const bool owner = s_.laChuMayGoi(r, nullptr);
  const std::optional<int64_t> caller = owner ? std::nullopt : convCuaNguoiGoi(s_, r);
  if (!owner && !caller) return tuChoiNguonLa(w);
  const std::string slave = TrimSpace(r.Query("slaveid"));
  if (slave.empty()) return writeError(w, 400, "thiếu slaveid");
  GroupStore& store = *seams_.store;
  const std::string& device = store.device();
  if (!isLocalTargetKey(slave, device)) return writeError(w, 400, "ping chỉ hỗ trợ slave local");
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  auto g = store.groupSessionByMemberKey(slave);
  if (!g) return writeError(w, 404, "slave không thuộc nhóm nào");
  const std::string lead = TrimSpace(g->leadKey);
  // A hard restart of a member is the lead's or the owner's to ask.
  if (!owner && agentChatTargetKey(device, *caller) != lead) return writeError(w, 403, "nguồn gọi không được phép");
  if (g->done)
    return writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"ignored", true}, {"note", "group done"}});
  if (lead.empty() || !isLocalTargetKey(lead, device))
    return writeError(w, 400, "ping chỉ chạy trên máy giữ lead local");
  auto k = parseAgentChatTargetKey(slave);
  if (!k) return writeError(w, 400, "slaveid không hợp lệ");
  const std::string jobID = jobs_.pendingFor(g->groupID, slave);
  if (Status st = restartConvHardInject(k->conv, g->groupID, buildDelegateSlavePingPrompt(jobID), "ping"); !st.ok())
    return writeError(w, 502, st.error().message());
  store.appendLog(token, g->groupID, lead, slave, 0, "ping", "Xong chưa?", "", "ping", jobID);
  nlohmann::ordered_json out{{"ok", true}, {"restarted", true}};
  if (!jobID.empty()) out["job_id"] = jobID;
  writeJSON(w, 200, out);
}

void Groups::handleAgentChatResult(ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "POST") return writeError(w, 405, "POST or GET only");
  if (!clientIsLoopback(r)) return writeError(w, 403, "chỉ nhận từ localhost/tunnel");
  // The owner's log goes out only to the owner's page or a chat's agent.
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  std::string groupID, jobID;
  if (r.method == "GET") {
    groupID = TrimSpace(r.Query("group_id"));
    jobID = TrimSpace(r.Query("job_id"));
  } else {
    auto j = docThanJSON(r, kDelegateBodyMax);
    if (!j) return writeError(w, 400, "json không hợp lệ");
    GroupsBody b{*j};
    groupID = TrimSpace(b.str("group_id"));
    jobID = TrimSpace(b.str("job_id"));
    if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  }
  if (groupID.empty() || jobID.empty()) return writeError(w, 400, "thiếu group_id hoặc job_id");
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  auto log = seams_.store->listLog(token, groupID, kDelegateLogWindow);
  if (!log.ok()) return writeError(w, 502, log.error().message());
  auto e = findLatestJobReport(*log, jobID);
  if (!e) return writeJSON(w, 200, nlohmann::ordered_json{{"ok", false}, {"error", "chưa có report cho job_id"}});
  const std::string result = TrimSpace(e->result), from = TrimSpace(e->sourceKey);
  std::string shortText = TrimSpace(e->prompt);
  if (shortText.empty()) shortText = agentChatTextSnippet(result, 120);
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"job_id", jobID},
                                   {"short_report", shortText},
                                   {"full_report", result},
                                   {"from", delegateSlaveLabel(from)},
                                   {"from_key", from}});
}

}  // namespace juv::server
