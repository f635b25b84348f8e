// The tail cache of JSON-lines transcripts: per file, the newest turns
// already parsed and the byte position reached, so that a poll reads only
// what the agent appended since, and a first read only the file's end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/juvagent/transcript.h"

namespace juv::juvagent {

namespace {

constexpr size_t kMaxEntries = 48;
constexpr int kDefaultN = 100;
constexpr int kMaxN = 2000;
constexpr size_t kCapMin = 400;
constexpr size_t kCapMax = 4000;
constexpr int64_t kFirstWindow = 2 * 1024 * 1024;
constexpr int64_t kLastWindow = 64 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool hopLeJSONDong(std::string_view b) {
  std::string t = TrimSpace(b);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  auto v = nlohmann::json::parse(t, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

struct Khoang {
  std::vector<Luot> luot;
  int64_t end = 0;
  std::optional<Error> loi;
};

struct duoiMuc {
  std::mutex mu;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t offset = 0;  // just after the last complete line consumed; 0: nothing cached
  std::vector<Luot> luot;
  bool toiDau = false;  // the turns begin at the file's start
  Clock::time_point lanCuoi;
  int64_t soLanDoc = 0;
  int64_t soByte = 0;

  void giuCuoi(size_t cap) {
    if (luot.size() <= cap) return;
    luot.erase(luot.begin(), luot.end() - static_cast<std::ptrdiff_t>(cap));
    toiDau = false;
  }
};

// Turns of the complete lines between from and to. cutFirst: the range
// may begin inside a line, which is then skipped. A last line still being
// written (no line feed, not yet a whole JSON object) is left for later:
// the end position stops before it.
Khoang docKhoang(const std::string& path, int64_t from, int64_t to, bool cutFirst, duoiMuc& e) {
  Khoang k;
  k.end = from;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    k.loi = Err("open " + path + ": " + std::strerror(errno));
    return k;
  }
  if (from >= to) {
    ::close(fd);
    return k;
  }
  // Reading one byte early tells whether from is already a line start.
  const int64_t at = cutFirst && from > 0 ? from - 1 : from;
  std::string data(static_cast<size_t>(to - at), '\0');
  size_t got = 0;
  int readErr = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0 && readErr != 0) {
    k.loi = Err("read " + path + ": " + std::strerror(readErr));
    return k;
  }
  data.resize(got);
  ++e.soLanDoc;
  e.soByte += static_cast<int64_t>(got);
  k.end = at + static_cast<int64_t>(got);

  std::string_view rest(data);
  if (cutFirst) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return k;
    rest.remove_prefix(nl + 1);
  }
  if (!rest.empty() && rest.back() != '\n') {
    size_t nl = rest.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!hopLeJSONDong(last)) {
      k.end -= static_cast<int64_t>(last.size());
      rest.remove_suffix(last.size());
    }
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string t = TrimSpace(line);
    if (t.size() < 2 || t[0] != '{') continue;
    auto [vai, noi] = bocDongNhatKy(t);
    if (!noi.empty()) k.luot.push_back({std::move(vai), std::move(noi)});
  }
  return k;
}

bool docThem(duoiMuc& e, const std::string& path, int64_t size, size_t cap) {
  Khoang k = docKhoang(path, e.offset, size, false, e);
  if (k.loi && k.luot.empty()) return false;
  std::move(k.luot.begin(), k.luot.end(), std::back_inserter(e.luot));
  e.offset = k.end;
  e.giuCuoi(cap);
  return true;
}

std::mutex tailCacheMu;
std::unordered_map<std::string, std::shared_ptr<duoiMuc>>& cache() {
  static std::unordered_map<std::string, std::shared_ptr<duoiMuc>> m;
  return m;
}

// The entry of a path, made when missing; the least recently used one
// makes room. The caller locks the entry itself, after the cache lock is
// gone; an evicted entry stays valid for whoever holds it.
std::shared_ptr<duoiMuc> duoiLay(const std::string& path) {
  std::lock_guard lock(tailCacheMu);
  auto& m = cache();
  auto it = m.find(path);
  if (it == m.end()) {
    if (m.size() >= kMaxEntries) {
      auto oldest = m.begin();
      for (auto j = m.begin(); j != m.end(); ++j) {
        if (j->second->lanCuoi < oldest->second->lanCuoi) oldest = j;
      }
      m.erase(oldest);
    }
    it = m.emplace(path, std::make_shared<duoiMuc>()).first;
  }
  it->second->lanCuoi = Clock::now();
  return it->second;
}

}  // namespace

std::pair<int64_t, int64_t> duoiThongKe(const std::string& path) {
  std::shared_ptr<duoiMuc> e;
  {
    std::lock_guard lock(tailCacheMu);
    auto it = cache().find(path);
    if (it == cache().end()) return {-1, -1};
    e = it->second;
  }
  std::lock_guard lock(e->mu);
  return {e->soLanDoc, e->soByte};
}

DocLuot ReadTranscriptDuoi(const std::string& agentID, const std::string& path, const std::string& sid, int nLuot) {
  std::string lower = ToLower(path);
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".db") == 0) {
    return ReadTranscriptLuot(agentID, path, sid, 0);
  }

  DocLuot out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.loi = Err("stat " + path + ": " + std::strerror(errno));
    return out;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t mtime = mtimeNs(st);
  out.size = size;

  auto ep = duoiLay(path);
  duoiMuc& e = *ep;
  std::lock_guard lock(e.mu);
  const int n = nLuot <= 0 ? kDefaultN : std::min(nLuot, kMaxN);
  const size_t cap = std::min(std::max(2 * static_cast<size_t>(n), kCapMin), kCapMax);

  auto done = [&]() {
    e.size = size;
    e.mtime = mtime;
    out.luot = e.luot;
    return out;
  };

  if (e.offset > 0 && size >= e.offset && (e.luot.size() >= static_cast<size_t>(n) || e.toiDau)) {
    if (size == e.size && mtime == e.mtime) {
      out.luot = e.luot;
      return out;
    }
    if (e.offset < size) {
      if (docThem(e, path, size, cap)) return done();
    } else {
      return done();
    }
  }

  e.offset = 0;
  e.luot.clear();
  e.toiDau = false;
  for (int64_t w = kFirstWindow;; w *= 2) {
    const bool reaches = size - w <= 0;
    const int64_t start = reaches ? 0 : size - w;
    Khoang k = docKhoang(path, start, size, !reaches, e);
    if (k.loi && k.luot.empty()) {
      out.loi = k.loi;
      return out;
    }
    e.luot = std::move(k.luot);
    e.offset = k.end;
    e.toiDau = reaches;
    if (e.luot.size() >= static_cast<size_t>(n) || reaches || w >= kLastWindow) break;
  }
  e.giuCuoi(cap);
  return done();
}

}  // namespace juv::juvagent
