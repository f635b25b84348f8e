// POST /api/chat: who sends, where the message goes and by which road.
#include "internal/server/features/chat/chat.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/auth/client.h"
#include "internal/auth/cloudcore.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

const char* const kChuaDangNhap = "máy này chưa đăng nhập Xivor";

int64_t giayUnixChat() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void loiChat(httpd::ResponseWriter& w, int status, const std::string& msg) {
  writeJSON(w, status, nlohmann::ordered_json{{"ok", false}, {"error", msg}});
}

std::string chuTrongThan(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return "";
  if (it->is_string()) return TrimSpace(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

size_t soKyTuChat(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The cloud's answer as an object; nullopt when it is none.
std::optional<nlohmann::ordered_json> doiTuongTraLoi(const std::string& body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string loiCuaMay(const nlohmann::ordered_json& j) {
  auto it = j.find("error");
  return it != j.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : "";
}

}  // namespace

Chat::Chat(Services& s, ChatTaskBook& tasks, ChatRelayParts& parts, TeamRights& teams, CodeWatch& codeWatch,
           RemoteInjects& remote)
    : s_(s), tasks_(tasks), parts_(parts), teams_(teams), codeWatch_(codeWatch), remote_(remote) {}

Chat::~Chat() { stop(); }

void Chat::stop() { watches_.Stop(); }

bool Chat::running(int64_t conv) {
  return conv > 0 && s_.agentParts.spawn && s_.agentParts.spawn->IsRunning(std::to_string(conv));
}

void Chat::handleChat(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isLoopbackRequest(r)) return loiChat(w, 403, "chỉ nhận từ localhost");
  const char* const notSender = "from phải là cuộc chat JUV đang chạy trên máy này (dùng $JUV_CONV_ID)";
  // The sender is the chat whose key the caller holds; only the owner's own
  // programs may name it in "from". Anyone else is refused before the body.
  auto keyConv = convCuaNguoiGoi(s_, r);
  const bool owner = !keyConv && s_.laChuMayGoi(r, nullptr);
  if (!keyConv && !owner) return loiChat(w, 403, notSender);
  auto body = docThanJSON(r);
  if (!body) return loiChat(w, 400, "invalid json");
  const std::string to = chuTrongThan(*body, "to"), from = chuTrongThan(*body, "from");
  const std::string title = chuTrongThan(*body, "title"), prompt = chuTrongThan(*body, "prompt");
  if (to.empty() || prompt.empty()) return loiChat(w, 400, "thiếu to hoặc prompt");
  int64_t sender = 0;
  auto named = parseRemoteInjectConvID(from);
  if (keyConv) {
    sender = *keyConv;
    if (named.ok() && *named != sender)
      logx::Printf("quyen-doi: from={} không khớp giấy (conv {}) — dùng conv của giấy", *named, sender);
  } else if (named.ok()) {
    sender = *named;
  }
  if (!running(sender)) return loiChat(w, 403, notSender);

  auto target = parseRemoteInjectConvID(to);
  if (!target.ok()) {
    // A collaboration code: a chat of this owner that holds it, or the cloud.
    if (int64_t found = remote_.findLocalConvByRelayToken(to); found > 0) {
      if (!chanQuyenDoi(s_, teams_, w, r, found, hdTiem)) return;
      if (running(found)) return localRoad(w, sender, found, title, prompt);
    }
    return forwardChatRemote(w, sender, to, prompt);
  }
  if (*target == sender) return loiChat(w, 400, "không tự gửi cho chính mình");
  if (!chanQuyenDoi(s_, teams_, w, r, *target, hdTiem)) return;
  if (running(*target)) return localRoad(w, sender, *target, title, prompt);
  if (s_.core) {
    if (auto c = s_.core->GetConversation(*target); c.ok() && c->ID == *target)
      return loiChat(w, 409, viSaoKhongGuiDuoc(*target));
  }
  forwardChatGhepNoi(w, sender, *target, title, prompt);
}

void Chat::localRoad(httpd::ResponseWriter& w, int64_t sender, int64_t target, const std::string& title,
                     const std::string& prompt) {
  if (Status st = startChatRelay(sender, target, title, prompt); !st.ok())
    return writeJSON(w, 502, nlohmann::ordered_json{{"ok", false}, {"mode", "local"}, {"error", st.error().msg}});
  writeJSON(w, 202,
            nlohmann::ordered_json{
                {"ok", true},
                {"mode", "local"},
                {"to_conv", target},
                {"da_tiem", true},
                {"message", "đã gửi sang cuộc chat cùng máy — trả lời sẽ tự bơm về đây khi bên kia ghi xong"}});
}

Status Chat::startChatRelay(int64_t sender, int64_t target, const std::string& title, const std::string& prompt) {
  ChatTask t;
  t.fromConv = sender;
  t.toConv = target;
  t.title = title;
  t.detail = prompt;
  auto made = tasks_.createChatTask(t);
  if (!made.ok()) {
    logx::Printf("[chat] conv {} → conv {}: không tạo được việc: {}", sender, target, made.error().msg);
    return Err("không giao việc được: " + made.error().msg);
  }
  ChatTask task = *made;
  // The watch answers the chats this relay joined, whatever the cloud echoed.
  task.fromConv = sender;
  task.toConv = target;
  const std::string text = prompt + tasks_.taskPTYSuffix(juvBinPath(), task.id);
  if (Status st = parts_.sendPromptPTY(target, std::to_string(target), text); !st.ok()) {
    logx::Printf("[chat] conv {} → conv {}: tiêm hỏng: {}", sender, target, st.error().msg);
    (void)tasks_.setChatTaskStatus(task.id, "failed", "không tiêm được lời nhờ: " + st.error().msg);
    return Err(fmt::format("không gửi được sang cuộc chat {}: {}", target, st.error().msg));
  }
  codeWatch_.canhGhiGiao(sender, target, giayUnixChat());
  tasks_.broadcastTaskChanged(task.id);
  logx::Printf("[chat] conv {} → conv {} (cùng máy), việc #{}", sender, target, task.id);
  TaskTiming timing;
  if (auto cfg = remote_.getRemoteInjectConfig(target); cfg.ok()) {
    timing = taskTimingOf(*cfg);
  } else {
    timing = taskTimingOf(RemoteInjectConfig{});
  }
  tasks_.taskWatchRegister(task.id, sender, target);
  watches_.Go("agent_chat_ep/watchChatTask",
              [this, timing, task](std::stop_token st) { watchChatTask(st, timing, true, task); });
  return Status::Ok();
}

// The waiter and its registry protocol belong to the tasks.
void Chat::watchChatTask(std::stop_token st, const TaskTiming& timing, bool replyWanted, const ChatTask& task) {
  tasks_.watchChatTask(st, timing, replyWanted, task);
}

std::string Chat::chatReplyPayload(int64_t sender, int64_t target, const std::string& reply) {
  const std::string r = TrimSpace(reply);
  const size_t n = soKyTuChat(r);
  const std::string folder = TrimSpace(convCwd(sender));
  if (n <= 600 || folder.empty()) return reply;
  namespace fs = std::filesystem;
  const std::string path =
      (fs::path(folder) / fmt::format(".juv-chat-reply-{}-{}.md", target, giayUnixChat())).string();
  // Made new, never through a link or over another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    (void)::fchmod(fd, 0644);
    const std::string data = r + "\n";
    size_t off = 0;
    while (ok && off < data.size()) {
      ssize_t k = ::write(fd, data.data() + off, data.size() - off);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0)
        ok = false;
      else
        off += static_cast<size_t>(k);
    }
    if (::close(fd) != 0) ok = false;
  }
  if (!ok) {
    logx::Printf("[chat] không ghi được file trả lời {}: {}", path, std::strerror(errno));
    return reply;
  }
  return fmt::format(
      "[chat] Cuộc chat {} đã trả lời ({} ký tự) — nội dung nằm trong file:\n{}\n\nMở đầu: {}\nĐọc file đó rồi làm "
      "tiếp.",
      target, n, path, firstLine(r, 100));
}

std::string Chat::emailMayNay() {
  auto t = auth::LoadToken();
  if (t.ok()) {
    if (auto e = TrimSpace(t->user.Email); !e.empty()) return e;
    if (auto n = TrimSpace(t->user.Name); !n.empty()) return n;
  }
  return "tài khoản của bạn";
}

std::string Chat::viSaoKhongGuiDuoc(int64_t target) {
  if (s_.core) {
    if (auto c = s_.core->GetConversation(target); c.ok()) {
      std::string title = TrimSpace(c->Title);
      if (title.empty()) title = fmt::format("cuộc chat {}", target);
      return fmt::format("cuộc chat {} ({}) có trên máy này nhưng CHƯA MỞ — mở nó lên rồi gửi lại", target, title);
    }
  }
  return fmt::format(
      "số {} không phải cuộc chat trên máy này: sổ cuộc chat đi theo TÀI KHOẢN đăng nhập ở đây, nên cuộc chat của tài "
      "khoản khác (hoặc máy khác) không nằm trong sổ. Muốn nhắn sang thì xin MÃ CỘNG TÁC của cuộc chat đó rồi gọi `juv "
      "chat <mã> …`; chủ cuộc chat đó phải bật Remote Access và thêm tài khoản {} vào danh sách Thành viên cộng tác",
      target, emailMayNay());
}

void Chat::forwardChatRemote(httpd::ResponseWriter& w, int64_t sender, const std::string& code,
                             const std::string& prompt) {
  auto tok = auth::LoadToken();
  if (!tok.ok()) return loiChat(w, 401, kChuaDangNhap);
  const Labels l = remotePromptLabels(sender);
  nlohmann::ordered_json req{{"token", code},
                             {"prompt", prompt},
                             {"reply_conv", std::to_string(sender)},
                             {"reply_device", auth::DeviceID()},
                             {"from_agent", l.agent},
                             {"from_device_name", l.machine},
                             {"from_conv_title", l.title}};
  auto a = auth::AppAPILong("POST", "/api/remote-inject", tok->AccessToken, encodeJSON(req));
  if (a.err) return loiChat(w, 502, "gọi cloud lỗi: " + a.err->msg);
  auto got = doiTuongTraLoi(a.body);
  if (a.status >= 200 && a.status <= 299) {
    nlohmann::ordered_json j = got ? *got : nlohmann::ordered_json{{"ok", true}};
    j["mode"] = "remote";
    return writeJSON(w, 202, j);
  }
  nlohmann::ordered_json j = got ? *got : nlohmann::ordered_json::object();
  const std::string cloudText = loiCuaMay(j);
  j["ok"] = false;
  j["mode"] = "remote";
  j["error"] = giaiThichLoiMay(a.status, cloudText, emailMayNay());
  if (!cloudText.empty()) j["may_chu_noi"] = cloudText;
  writeJSON(w, a.status, j);
}

void Chat::forwardChatGhepNoi(httpd::ResponseWriter& w, int64_t sender, int64_t target, const std::string& title,
                              const std::string& prompt) {
  auto tok = auth::LoadToken();
  if (!tok.ok() || TrimSpace(tok->AccessToken).empty()) return loiChat(w, 401, kChuaDangNhap);
  nlohmann::ordered_json req{{"to_conv", target}, {"from_conv", sender}, {"prompt", prompt}, {"title", title}};
  auto a = auth::AppAPILong("POST", "/api/app/conv-chat", tok->AccessToken, encodeJSON(req));
  if (a.err) return loiChat(w, 502, "gọi cloud lỗi: " + a.err->msg);
  nlohmann::ordered_json j = doiTuongTraLoi(a.body).value_or(nlohmann::ordered_json::object());
  if (a.status >= 200 && a.status <= 299) {
    auto mode = j.find("mode");
    if (mode != j.end() && mode->is_string() && mode->get<std::string>() == "cho-ghep") j["message"] = huongDanGhep(j);
    j["to_conv"] = target;
    return writeJSON(w, 202, j);
  }
  const std::string cloudText = loiCuaMay(j);
  if (a.status == 404) {
    j["error"] = viSaoKhongGuiDuoc(target);
  } else if (!cloudText.empty() && a.status != 401) {
    j["error"] = cloudText;
  } else {
    j["error"] = giaiThichLoiMay(a.status, cloudText, emailMayNay());
  }
  j["ok"] = false;
  j["mode"] = "ghep-noi";
  writeJSON(w, a.status, j);
}

}  // namespace juv::server
