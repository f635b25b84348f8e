#include "internal/juvagent/unfinished.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"

namespace juv::juvagent {

namespace {

constexpr size_t kTail = 512 * 1024;

constexpr std::array<std::string_view, 3> hoiNguoiTool{"AskUserQuestion", "ask_user", "ask_followup_question"};

// Pending calls of one check, in the order they were opened.
struct Goi {
  std::unordered_map<std::string, std::string> pending;  // call id to tool name
  std::vector<std::string> order;
  bool taskOpen = false;  // codex: a task started and not completed

  void open(const std::string& id, const std::string& name) {
    pending[id] = name;
    order.push_back(id);
  }
};

std::string unfinishedTextOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

bool unfinishedEndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

void goiClaude(const nlohmann::json& rec, Goi& g) {
  auto msg = rec.find("message");
  if (msg == rec.end() || !msg->is_object()) return;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return;
  for (const auto& el : *content) {
    if (!el.is_object()) continue;
    std::string type = unfinishedTextOf(el, "type");
    if (type == "tool_use") {
      std::string id = unfinishedTextOf(el, "id");
      if (!id.empty()) g.open(id, unfinishedTextOf(el, "name"));
    } else if (type == "tool_result") {
      std::string id = unfinishedTextOf(el, "tool_use_id");
      if (!id.empty()) g.pending.erase(id);
    }
  }
}

void goiCodex(const nlohmann::json& rec, Goi& g) {
  auto p = rec.find("payload");
  if (p == rec.end() || !p->is_object()) return;
  std::string type = unfinishedTextOf(*p, "type");
  if (type == "task_started") {
    g.taskOpen = true;
  } else if (type == "task_complete") {
    g.taskOpen = false;
  } else if (unfinishedEndsWith(type, "_output")) {
    // Tested before the call kinds: "custom_tool_call_output" closes a call.
    std::string id = unfinishedTextOf(*p, "call_id");
    if (!id.empty()) g.pending.erase(id);
  } else if (unfinishedEndsWith(type, "tool_call") || type == "function_call") {
    std::string id = unfinishedTextOf(*p, "call_id");
    if (!id.empty()) g.open(id, unfinishedTextOf(*p, "name"));
  }
}

}  // namespace

Result<DuoiTep> docDuoiTep(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err("stat " + path + ": " + std::strerror(e));
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t start = size > static_cast<int64_t>(n) ? size - static_cast<int64_t>(n) : 0;
  DuoiTep out;
  out.catDau = start > 0;
  // Bytes a failed read leaves unread stay zero: the lines they spoil do
  // not decode and are skipped.
  out.data.assign(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < out.data.size()) {
    ssize_t r = ::pread(fd, out.data.data() + got, out.data.size() - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

ChuaXong LuotChuaXong(const std::string& agentID, const std::string& path) {
  const std::string agent = ToLower(TrimSpace(agentID));
  const bool claude = agent == "claude";
  if ((!claude && agent != "codex") || TrimSpace(path).empty()) return {};
  auto tail = docDuoiTep(path, kTail);
  if (!tail.ok() || tail->data.empty()) return {};

  std::vector<std::string_view> parts;
  std::string_view rest(tail->data);
  while (true) {
    size_t nl = rest.find('\n');
    parts.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The window's first line began before it.
  if (tail->catDau && parts.size() > 1) parts.erase(parts.begin());

  Goi g;
  for (std::string_view part : parts) {
    if (TrimSpace(part).empty()) continue;
    auto rec = nlohmann::json::parse(part.begin(), part.end(), nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) continue;
    if (claude) {
      goiClaude(rec, g);
    } else {
      goiCodex(rec, g);
    }
  }
  for (auto it = g.order.rbegin(); it != g.order.rend(); ++it) {
    auto p = g.pending.find(*it);
    if (p == g.pending.end()) continue;
    bool hoi = false;
    for (std::string_view t : hoiNguoiTool) hoi = hoi || p->second == t;
    return {true, hoi, true};
  }
  if (g.taskOpen) return {true, false, true};
  return {false, false, true};
}

}  // namespace juv::juvagent
