// The session switch watch: a running agent program may leave its session
// (the user types /clear, or the program opens a new one after a prompt).
// The watch follows what is typed and sent, arms itself on a reset, and
// polls the agent's sessions for the new one, with the same candidate rules
// as the start-time resolution so two chats of one folder never swap.
#include <fmt/format.h>

#include <cctype>

#include "internal/agents/recipes.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"

namespace juv::agentwrapper {

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr size_t kInputBufMax = 256;
constexpr size_t kMarkerChars = 80;
constexpr size_t kMarkerMinChars = 8;
constexpr auto kWatchArmedFor = 300s;
constexpr auto kPromptFor = 30s;
constexpr int64_t kMtimeSlackSec = 2;

int64_t watchUnixSec(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Length of the UTF-8 sequence that starts with this byte (1 for a stray one).
size_t seqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xe) return 3;
  if ((c >> 3) == 0x1e) return 4;
  return 1;
}

// The next character of s at i: its code point (U+FFFD for an invalid
// byte) and its bytes as they go into a line.
struct Char {
  uint32_t cp;
  std::string bytes;
  size_t used;
};
Char nextChar(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = seqLen(c);
  if (n == 1) {
    if (c < 0x80) return {c, std::string(1, static_cast<char>(c)), 1};
    return {0xfffd, "\xef\xbf\xbd", 1};
  }
  if (i + n > s.size()) return {0xfffd, "\xef\xbf\xbd", 1};
  uint32_t cp = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 0x2) return {0xfffd, "\xef\xbf\xbd", 1};
    cp = (cp << 6) | (d & 0x3f);
  }
  return {cp, std::string(s.substr(i, n)), n};
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += nextChar(s, i).used) ++n;
  return n;
}

// Escape sequences of typed keys: CSI (arrows, function keys, bracketed
// paste), SS3 and operating-system commands such as window titles.
std::string stripRawAnsi(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size()) {
      char k = s[i + 1];
      if (k == '[') {
        size_t j = i + 2;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
        if (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '~') &&
            static_cast<unsigned char>(s[j]) < 0x80) {
          i = j + 1;
          continue;
        }
      } else if (k == 'O') {
        if (i + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[i + 2])) &&
            static_cast<unsigned char>(s[i + 2]) < 0x80) {
          i += 3;
          continue;
        }
      } else if (k == ']') {
        size_t j = i + 2;
        while (j < s.size() && s[j] != '\x07' && s[j] != '\x1b') ++j;
        if (j < s.size() && s[j] == '\x07') {
          i = j + 1;
          continue;
        }
        if (j + 1 < s.size() && s[j] == '\x1b' && s[j + 1] == '\\') {
          i = j + 2;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Removes the last character of a line.
void dropLastChar(std::string& line) {
  if (line.empty()) return;
  size_t i = 0, last = 0;
  while (i < line.size()) {
    last = i;
    i += nextChar(line, i).used;
  }
  line.resize(last);
}

}  // namespace

std::vector<std::chrono::milliseconds> Wrapper::PollTimes::defaultSwitchWaits() {
  std::vector<std::chrono::milliseconds> w{1s, 2s, 3s, 5s, 8s};
  for (int i = 0; i < 11; ++i) w.push_back(4s);
  return w;
}

// --- what is typed and sent ---

bool isSessionResetCmd(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && isBlank(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && !isBlank(text[e])) ++e;
  std::string word = ToLower(text.substr(b, e - b));
  return word == "/new" || word == "/clear" || word == "/reset";
}

bool isSessionResetAutocomplete(std::string_view line) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  std::string t = ToLower(TrimSpace(line.substr(0, tab)));
  if (charCount(t) < 3) return false;
  return t.rfind("/cl", 0) == 0 || t.rfind("/ne", 0) == 0 || t.rfind("/re", 0) == 0;
}

std::string extractPromptMarker(std::string_view text) {
  for (size_t i = text.find('#'); i != std::string_view::npos; i = text.find('#', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && isHexDigit(text[j])) ++j;
    size_t n = j - i - 1;
    if (n >= 4 && n <= 12) return std::string(text.substr(i, n + 1));
  }
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t b = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > b) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(b, i - b));
    }
  }
  if (charCount(joined) < kMarkerMinChars) return "";
  size_t pos = 0;
  for (size_t k = 0; k < kMarkerChars && pos < joined.size(); ++k) pos += nextChar(joined, pos).used;
  return joined.substr(0, pos);
}

rawLine applyRawLineBuf(const std::string& cur, std::string_view data) {
  rawLine r{cur, {}};
  std::string clean = stripRawAnsi(data);
  for (size_t i = 0; i < clean.size();) {
    Char ch = nextChar(clean, i);
    i += ch.used;
    switch (ch.cp) {
      case 3:
      case 21:
        r.line.clear();
        break;
      case 8:
      case 127:
        dropLastChar(r.line);
        break;
      case '\n':
      case '\r':
        if (!r.line.empty()) r.completed.push_back(std::move(r.line));
        r.line.clear();
        break;
      default:
        if (ch.cp < 32 && ch.cp != '\t') break;
        if (r.line.size() + ch.bytes.size() <= kInputBufMax) r.line += ch.bytes;
    }
  }
  return r;
}

// --- the watch ---

bool Wrapper::supportsSessionWatch(const std::string& agentID) {
  if (agents::IsPiAgent(agentID)) return false;
  const auto& table = agents::Behaviors();
  auto it = table.find(agentID);
  if (it == table.end()) return false;
  if (!it->second.SessionGlob.empty() || it->second.UsesCLISessions) return true;
  return agentID == "claude" || agentID == "hermes" || agentID == "grok";
}

std::set<std::string> Wrapper::allSessionSet(const std::string& agentID, const std::string& cwd) {
  std::set<std::string> out;
  for (const auto& s : listSessions(agentID, cwd)) {
    if (!s.ID.empty()) out.insert(s.ID);
  }
  return out;
}

void Wrapper::startWatch(const std::string& key, const std::string& agentID, const std::string& cwd,
                         const std::string& sid, ResolveFn cb) {
  if (!supportsSessionWatch(agentID)) return;
  std::set<std::string> known = allSessionSet(agentID, cwd);
  if (!sid.empty()) known.insert(sid);
  std::lock_guard lock(resolveMu_);
  sessionWatch w;
  w.agentID = agentID;
  w.cwd = cwd;
  w.currentSid = sid;
  w.callback = std::move(cb);
  w.knownSids = std::move(known);
  watches_[key] = std::move(w);
}

void Wrapper::noteRawInput(const std::string& key, std::string_view data) {
  bool arm = false;
  {
    std::lock_guard lock(resolveMu_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    sessionWatch& w = it->second;
    rawLine r = applyRawLineBuf(w.inputBuf, data);
    w.inputBuf = std::move(r.line);
    for (const auto& line : r.completed) {
      if (isSessionResetCmd(line) || isSessionResetAutocomplete(line)) {
        arm = true;
      } else if (std::string m = extractPromptMarker(line); !m.empty()) {
        w.lastPromptMarker = std::move(m);
        w.lastPromptAt = Clock::now();
      }
    }
  }
  if (arm) armSwitch(key);
}

void Wrapper::notePromptInput(const std::string& key, const std::string& text) {
  {
    std::lock_guard lock(resolveMu_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    if (!isSessionResetCmd(text)) {
      if (std::string m = extractPromptMarker(text); !m.empty()) {
        it->second.lastPromptMarker = std::move(m);
        it->second.lastPromptAt = Clock::now();
      }
      return;
    }
  }
  armSwitch(key);
}

void Wrapper::armSwitch(const std::string& key) {
  std::string agentID, cwd, cur;
  {
    std::lock_guard lock(resolveMu_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    // After a reset the pinned id no longer names the conversation's session.
    presetSid_.erase(key);
    agentID = it->second.agentID;
    cwd = it->second.cwd;
    cur = it->second.currentSid;
  }
  std::set<std::string> before = allSessionSet(agentID, cwd);
  if (!cur.empty()) before.insert(cur);
  size_t n = before.size();
  uint64_t gen = 0;
  ResolveFn cb;
  {
    std::lock_guard lock(resolveMu_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    it->second.before = std::move(before);
    it->second.armedAt = Clock::now();
    gen = ++it->second.armGen;
    cb = it->second.callback;
  }
  logx::Printf("[resolve-switch {}] armed {} cwd={} (before={})", key, agentID, cwd, n);
  if (spawn_) {
    chay("agentwrapper/pollSwitch", [this, key, gen, cb = std::move(cb)] { pollSwitch(key, gen, cb); });
  }
}

void Wrapper::pollSwitch(const std::string& key, uint64_t gen, ResolveFn cb) {
  std::vector<std::chrono::milliseconds> waits;
  {
    std::lock_guard lock(resolveMu_);
    waits = polls_.switchWaits;
  }
  for (auto d : waits) {
    if (!ngu(d)) return;
    if (spawn_ && !spawn_->IsRunning(key)) return;
    {
      std::lock_guard lock(resolveMu_);
      auto it = watches_.find(key);
      if (it == watches_.end() || it->second.armGen != gen || it->second.armedAt == Clock::time_point{}) return;
    }
    auto [sid, cwd] = TryResolve(key);
    if (!sid.empty()) {
      if (cb) cb(sid, cwd);
      return;
    }
  }
}

bool Wrapper::canWatchResolveLocked(const std::string& key) {
  auto it = watches_.find(key);
  if (it == watches_.end()) return false;
  const sessionWatch& w = it->second;
  auto now = Clock::now();
  if (w.armedAt != Clock::time_point{} && now - w.armedAt <= kWatchArmedFor) return true;
  return !w.currentSid.empty() && !w.lastPromptMarker.empty() && w.lastPromptAt != Clock::time_point{} &&
         now - w.lastPromptAt <= kPromptFor;
}

std::pair<std::string, std::string> Wrapper::tryResolveWatch(const std::string& key) {
  std::string agentID, cwd, cur, marker;
  Clock::time_point armedAt, promptAt;
  std::set<std::string> before, known;
  {
    std::lock_guard lock(resolveMu_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return {"", ""};
    const sessionWatch& w = it->second;
    agentID = w.agentID;
    cwd = w.cwd;
    cur = w.currentSid;
    armedAt = w.armedAt;
    marker = w.lastPromptMarker;
    promptAt = w.lastPromptAt;
    if (w.before) before = *w.before;
    known = w.knownSids;
  }
  auto now = Clock::now();
  bool armed = armedAt != Clock::time_point{} && now - armedAt <= kWatchArmedFor;
  bool promptOpen = !cur.empty() && !marker.empty() && promptAt != Clock::time_point{} && now - promptAt <= kPromptFor;
  if (!armed && !promptOpen) return {"", ""};

  auto list = listSessions(agentID, cwd);
  auto inUse = allSessionsInUse(agentID, key);
  const std::set<std::string>& seen = armed ? before : known;
  int64_t floorSec = watchUnixSec(armed ? armedAt : promptAt) - kMtimeSlackSec;
  std::vector<sessionEntry> cands;
  for (const auto& s : list) {
    if (s.ID.empty() || s.ID == cur || seen.count(s.ID)) continue;
    if (auto h = inUse.find(s.ID); h != inUse.end() && !h->second.empty() && h->second != key) continue;
    if (s.Mtime >= 1 && s.Mtime < floorSec) continue;
    cands.push_back(s);
  }
  if (cands.empty()) return {"", ""};
  std::string chosen;
  if (armed && cands.size() == 1 && !hasOtherArmedInScope(agentID, cwd, key)) {
    chosen = cands[0].ID;
  } else {
    chosen = matchCandidateByPrompt(key, agentID, cwd, marker, cands);
  }
  if (chosen.empty()) return {"", ""};
  commitWatchSid(key, cur, chosen, agentID, cwd);
  return {chosen, cwd};
}

void Wrapper::commitWatchSid(const std::string& key, const std::string& oldSid, const std::string& newSid,
                             const std::string& agentID, const std::string& cwd) {
  {
    std::lock_guard lock(resolveMu_);
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    sessionWatch& w = it->second;
    w.currentSid = newSid;
    w.knownSids.insert(newSid);
    w.before.reset();
    w.armedAt = Clock::time_point{};
  }
  logx::Printf("[resolve-switch {}] {} -> {} ({}) cwd={}", key, oldSid, newSid, agentID, cwd);
}

}  // namespace juv::agentwrapper
