// The gate's state: the boards and the chats' projects, cached, with at
// most one board fetch per project in flight and no lock held across a
// cloud call; the boards are also kept in a file for the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/auth/cloudcore.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/features/teamgate/teamgate.h"

namespace juv::server {

namespace {

using namespace std::chrono_literals;
using Clock = TeamGate::Clock;

constexpr auto kQdTTL = 15s;
constexpr auto kQdNghiSauLoi = 30s;
constexpr auto kQdCuToiDa = 30min;
constexpr auto kQdHanCloud = 3s;
constexpr auto kQdTTLProj = 5min;
constexpr auto kQdAnHan = 10min;
constexpr auto kQdLogMo = 30s;
const char* const kKhongCoBang = "không có bảng việc";
const char* const kQuaHan = "cloud quá 3s";

// The boot grace counts from the process start.
const auto kGateBootAt = std::chrono::steady_clock::now();

// A result handed from a background call to a caller that waits at most
// the cloud deadline; a late result is dropped.
template <class T>
struct HopQD {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> v;
  void dat(T x) {
    std::lock_guard<std::mutex> l(m);
    v = std::move(x);
    cv.notify_all();
  }
  std::optional<T> cho() {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, kQdHanCloud, [&] { return v.has_value(); });
    return v;
  }
};

std::string thoiGianRFC3339(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  struct tm tm {};
  gmtime_r(&sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::optional<Clock::time_point> docRFC3339(const std::string& s) {
  struct tm tm {};
  int used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &used) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  size_t i = static_cast<size_t>(used);
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    int64_t scale = 100000000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      ns += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    off = (s[i] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    return std::nullopt;
  }
  time_t sec = timegm(&tm);
  if (sec == -1) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(sec - off) + std::chrono::nanoseconds(ns)));
}

nlohmann::ordered_json viecJSON(const ViecQD& v) {
  nlohmann::ordered_json vai = nlohmann::ordered_json::object();
  for (const auto& [k, id] : v.vai) vai[k] = id;
  return {
      {"slug", v.slug}, {"ten", v.ten}, {"hien_trang", v.hienTrang}, {"vai", vai}, {"log_cuoi", {{"id", v.logCuoi}}}};
}

}  // namespace

TeamGate::TeamGate(Services& s, std::string cacheFile, std::string bin)
    : s_(s), tep_(std::move(cacheFile)), bin_(std::move(bin)) {
  docTep();
}

TeamGate::~TeamGate() { stop(); }

void TeamGate::stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void TeamGate::chay(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(tasksMu_);
  if (stopped_) return;
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                      safego::Run("quyen-doi-cloud", fn);
                      done->store(true);
                    }),
                    done});
}

std::optional<nlohmann::ordered_json> TeamGate::quyenDoiAgent(int64_t callerConv, int64_t target, const QuyenDoi& hd) {
  BenGoi bg{callerConv > 0 ? LoaiBen::Agent : LoaiBen::La, callerConv > 0 ? callerConv : 0};
  auto viec = viecCuaConv(target);
  KetQuaQD kq;
  if (!viec) {
    if (!hd.dongKhiLoi) {
      logMoLoi(hd, target, viec.error().msg);
      return std::nullopt;
    }
    kq = {false, "khong_kiem_duoc", std::nullopt,
          "không kiểm được bảng việc của đội (cloud lỗi) — thử lại sau ít phút, hoặc làm trên giao diện JUV"};
  } else {
    const bool anHan = std::chrono::steady_clock::now() - kGateBootAt < kQdAnHan;
    kq = quyetDinh(hd, bg, target, anHan, *viec);
    if (kq.cho) {
      if (kq.ma == "an-han") logx::Printf("quyen-doi: ÂN-HẠN {} giấy-lạ dích={} (host mới khởi động)", hd.ten, target);
      return std::nullopt;
    }
  }
  const std::string slug = kq.viec ? kq.viec->slug : "";
  const int64_t leader = kq.viec ? kq.viec->role("dp") : 0;
  if (kq.loi.empty()) kq.loi = loiTu403(hd, target, kq, bin_);
  const std::string ma = kq.ma.empty() ? "chat_thuoc_doi" : kq.ma;
  logx::Printf("quyen-doi: CHẶN {} bên={} dích={} việc={} ({})", hd.ten,
               bg.loai == LoaiBen::Agent ? std::to_string(bg.conv) : std::string("giay-la"), target, slug, ma);
  return nlohmann::ordered_json{{"ok", false},      {"code", ma},   {"error", kq.loi},
                                {"leader", leader}, {"slug", slug}, {"dich", target}};
}

void TeamGate::logMoLoi(const QuyenDoi& hd, int64_t dich, const std::string& err) {
  const int64_t n = ++demMoLoi_;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = Clock::now();
    if (logMo_ && now - *logMo_ <= kQdLogMo) return;
    logMo_ = now;
  }
  logx::Printf("quyen-doi: cloud lỗi, fail-open {} dích={}: {} (đã {} lần)", hd.ten, dich, err, n);
}

Result<std::vector<ViecQD>> TeamGate::viecCuaConv(int64_t dich) {
  std::vector<ViecQD> out;
  if (!s_.core || dich <= 0) return out;
  auto pid = projectCuaConv(dich, true);
  if (!pid) return pid.error();
  if (*pid <= 0) return out;
  auto bang = bangViec(*pid);
  if (!bang) return bang.error();
  for (auto& v : *bang) {
    bool giu = false;
    for (const char* k : {"dp", "p", "d", "c"}) giu = giu || v.role(k) == dich;
    if (v.hoatDong() && giu) out.push_back(std::move(v));
  }
  return out;
}

Result<int64_t> TeamGate::projectCuaConv(int64_t conv, bool goiCloud) {
  std::optional<ProjQD> cu;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = proj_.find(conv); it != proj_.end()) {
      cu = it->second;
      if (Clock::now() - it->second.at < kQdTTLProj) return it->second.pid;
    }
  }
  if (!goiCloud || !s_.core) return int64_t{0};
  // (pid, not found, error)
  struct Dap {
    int64_t pid = 0;
    bool khongCo = false;
    std::string loi;
  };
  auto hop = std::make_shared<HopQD<Dap>>();
  auth::CoreStore* core = s_.core.get();
  chay([hop, core, conv] {
    Dap d;
    try {
      auto c = core->GetConversation(conv);
      if (c.ok())
        d.pid = c->ID == conv ? c->ProjectID : 0;
      else if (c.failedWith(auth::Kind::NotFound))
        d.khongCo = true;
      else
        d.loi = c.error().msg;
    } catch (const std::exception& e) {
      d.loi = std::string("panic: ") + e.what();
    }
    hop->dat(std::move(d));
  });
  auto d = hop->cho();
  if (d && d->khongCo) return int64_t{0};
  if (d && d->loi.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    proj_[conv] = {d->pid, Clock::now()};
    return d->pid;
  }
  if (cu) return cu->pid;
  return Err(d ? d->loi : kQuaHan);
}

std::optional<std::vector<ViecQD>> TeamGate::duPhong(const std::optional<CacheQD>& c) const {
  if (c && Clock::now() - c->at < kQdCuToiDa) return c->viec;
  return std::nullopt;
}

Result<std::vector<ViecQD>> TeamGate::bangViec(int64_t pid) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<CacheQD> c;
  if (auto it = cache_.find(pid); it != cache_.end()) c = it->second;
  const auto now = Clock::now();
  if (c && !c->quen && now - c->at < kQdTTL) return c->viec;
  if (auto it = loiLuc_.find(pid); it != loiLuc_.end() && now - it->second < kQdNghiSauLoi) {
    if (auto v = duPhong(c)) return *v;
    return Err(kKhongCoBang);
  }
  if (auto it = bay_.find(pid); it != bay_.end()) {
    auto goi = it->second;
    cv_.wait(l, [&] { return goi->xong; });
    if (goi->viec) return *goi->viec;
    if (auto it2 = cache_.find(pid); it2 != cache_.end()) c = it2->second;
    if (auto v = duPhong(c)) return *v;
    return Err(kKhongCoBang);
  }
  auto goi = std::make_shared<GoiQD>();
  bay_[pid] = goi;
  const uint64_t gen = gen_;
  l.unlock();

  auto hop = std::make_shared<HopQD<Result<std::vector<ViecQD>>>>();
  chay([this, hop, pid] {
    Result<std::vector<ViecQD>> r = Err("");
    try {
      r = taiCloud(pid);
    } catch (const std::exception& e) {
      r = Err(std::string("panic: ") + e.what());
    }
    hop->dat(std::move(r));
  });
  auto kq = hop->cho();

  l.lock();
  bay_.erase(pid);
  Result<std::vector<ViecQD>> out = Err(kKhongCoBang);
  if (kq && kq->ok()) {
    goi->viec = kq->value();
    cache_[pid] = {Clock::now(), gen_ != gen, kq->value()};
    loiLuc_.erase(pid);
    ghiTep();
    out = kq->value();
  } else {
    goi->loi = kq ? kq->error().msg : kQuaHan;
    loiLuc_[pid] = Clock::now();
    if (auto v = duPhong(c)) out = *v;
  }
  goi->xong = true;
  l.unlock();
  cv_.notify_all();
  return out;
}

Result<std::vector<ViecQD>> TeamGate::taiCloud(int64_t pid) {
  auto a = s_.cloud.callRawBytes("GET", "/api/app/juvcode?xong=tat_ca&project=" + std::to_string(pid), std::nullopt);
  if (!a.ok()) return Err(a.err->msg);
  if (a.status < 200 || a.status > 299) return Err("cloud trả " + std::to_string(a.status));
  return giaiBangViec(a.body);
}

void TeamGate::quenBangViec() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [_, c] : cache_) c.quen = true;
  loiLuc_.clear();
  ++gen_;
}

void TeamGate::docTep() {
  if (tep_.empty()) return;
  std::ifstream in(tep_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  std::map<int64_t, CacheQD> loaded;
  for (auto& [k, e] : j.items()) {
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), pid);
    if (k.empty() || ec != std::errc() || end != k.data() + k.size() || e.is_null() || !e.is_object()) continue;
    auto at = e.contains("at") && e["at"].is_string() ? docRFC3339(e["at"].get<std::string>()) : std::nullopt;
    if (!at) continue;
    auto viec = giaiBangViec(nlohmann::json{{"viec", e.value("viec", nlohmann::json::array())}}.dump());
    if (!viec) continue;
    bool quen = e.contains("quen") && e["quen"].is_boolean() && e["quen"].get<bool>();
    loaded[pid] = {*at, quen, std::move(*viec)};
  }
  std::lock_guard<std::mutex> l(mu_);
  cache_ = std::move(loaded);
}

void TeamGate::ghiTep() {
  if (tep_.empty()) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [pid, c] : cache_) {
    nlohmann::ordered_json viec = nlohmann::ordered_json::array();
    for (const auto& v : c.viec) viec.push_back(viecJSON(v));
    j[std::to_string(pid)] = {{"at", thoiGianRFC3339(c.at)}, {"quen", c.quen}, {"viec", viec}};
  }
  const std::string data = j.dump();
  const std::string tmp = tep_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = true;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), tep_.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace juv::server
