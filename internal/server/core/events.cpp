#include "internal/server/core/events.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/logx/log.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

constexpr auto kWriteLimit = std::chrono::seconds(5);

// strconv-style decimal: optional sign, digits, in range.
bool docSoNguyen(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used, 10);
    if (used != s.size()) return false;
    *out = v;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

EventsConn::EventsConn(std::unique_ptr<httpd::WebSocket> ws) : ws_(std::move(ws)) {
  ws_->SetWriteTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kWriteLimit));
}

void EventsConn::write(const std::string& msg) {
  Status st = ws_->WriteText(msg);
  if (!st.ok()) logx::Printf("events ws write: {}", st.error().msg);
}

template <class T>
void EventsHub::push(std::deque<T>& q, size_t cap, T item) {
  std::unique_lock<std::mutex> l(qmu_);
  room_.wait(l, [&] { return stopped_ || q.size() < cap; });
  if (stopped_) return;
  q.push_back(std::move(item));
  ready_.notify_one();
}

void EventsHub::send(const nlohmann::ordered_json& event) {
  std::string msg;
  try {
    msg = event.dump();
  } catch (const nlohmann::json::exception& e) {
    logx::Printf("events marshal: {}", e.what());
    return;
  }
  sendEncoded(std::move(msg));
}

void EventsHub::send(const nlohmann::json& event) {
  std::string msg;
  try {
    msg = event.dump();
  } catch (const nlohmann::json::exception& e) {
    logx::Printf("events marshal: {}", e.what());
    return;
  }
  sendEncoded(std::move(msg));
}

void EventsHub::sendEncoded(std::string msg) { push(bc_, kBroadcastQueue, std::move(msg)); }
void EventsHub::registerConn(std::shared_ptr<EventsConn> c) { push(reg_, kRegisterQueue, std::move(c)); }
void EventsHub::unregisterConn(std::shared_ptr<EventsConn> c) { push(unreg_, kUnregisterQueue, std::move(c)); }

void EventsHub::run() {
  for (;;) {
    std::shared_ptr<EventsConn> add, drop;
    std::string msg;
    bool haveMsg = false;
    {
      std::unique_lock<std::mutex> l(qmu_);
      ready_.wait(l, [&] { return stopped_ || !reg_.empty() || !unreg_.empty() || !bc_.empty(); });
      if (stopped_) return;
      if (!reg_.empty()) {
        add = std::move(reg_.front());
        reg_.pop_front();
      } else if (!unreg_.empty()) {
        drop = std::move(unreg_.front());
        unreg_.pop_front();
      } else {
        msg = std::move(bc_.front());
        bc_.pop_front();
        haveMsg = true;
      }
      room_.notify_all();
    }
    if (add) {
      std::unique_lock<std::shared_mutex> l(connsMu_);
      conns_.insert(add);
    } else if (drop) {
      std::unique_lock<std::shared_mutex> l(connsMu_);
      conns_.erase(drop);
    } else if (haveMsg) {
      std::vector<std::shared_ptr<EventsConn>> list;
      {
        std::shared_lock<std::shared_mutex> l(connsMu_);
        list.assign(conns_.begin(), conns_.end());
      }
      for (auto& c : list) c->write(msg);
    }
  }
}

void EventsHub::stop() {
  std::lock_guard<std::mutex> l(qmu_);
  stopped_ = true;
  ready_.notify_all();
  room_.notify_all();
}

size_t EventsHub::count() const {
  std::shared_lock<std::shared_mutex> l(connsMu_);
  return conns_.size();
}

size_t EventsHub::queued() const {
  std::lock_guard<std::mutex> l(qmu_);
  return bc_.size();
}

size_t Services::SoTabWeb() const { return events ? events->count() : 0; }

nlohmann::ordered_json Services::ptySyncPayload() {
  auto running = nlohmann::ordered_json::array();
  auto idle = nlohmann::ordered_json::array();
  for (const std::string& k : runningKeys ? runningKeys() : std::vector<std::string>{}) {
    int64_t id;
    if (!docSoNguyen(k, &id)) continue;
    running.push_back(k);
    turn.load()->bannerKhoiTao(id);
    turn.load()->manKhoiTao(id);
    if (turn.load()->convIsIdle(id)) idle.push_back(k);
  }

  struct Row {
    auth::Conversation c;
    std::string projectName;
    bool stalled;
  };
  std::vector<Row> rows;
  std::map<int64_t, std::string> projectNames;
  for (const std::string& k : sessionRunningIDs ? sessionRunningIDs() : std::vector<std::string>{}) {
    int64_t id;
    if (!docSoNguyen(k, &id) || !core) continue;
    auto c = core->GetConversation(id);
    if (!c.ok()) continue;
    auto it = projectNames.find(c->ProjectID);
    if (it == projectNames.end()) {
      auto p = core->GetProject(c->ProjectID);
      it = projectNames.emplace(c->ProjectID, p.ok() ? p->Name : "").first;
    }
    rows.push_back({*c, it->second, taskWatching.load()->convTaskStalled(id)});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.projectName != b.projectName ? a.projectName < b.projectName : a.c.Title < b.c.Title;
  });
  auto details = nlohmann::ordered_json::array();
  for (const Row& r : rows)
    details.push_back({{"id", r.c.ID},
                       {"project_id", r.c.ProjectID},
                       {"project_name", r.projectName},
                       {"agent_id", r.c.AgentID},
                       {"title", r.c.Title},
                       {"session_id", r.c.SessionID},
                       {"stalled", r.stalled}});
  return {{"type", "pty.sync"},
          {"pty_running", running},
          {"pty_idle", idle},
          {"pty_running_details", details},
          {"conversations", details}};
}

void Services::broadcastPtySync() {
  if (!events) return;
  std::lock_guard<std::mutex> l(ptyBcMu_);
  events->send(ptySyncPayload());
}

}  // namespace juv::server
