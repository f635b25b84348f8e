#include "internal/safegate/sock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/safegate/chatdir.h"
#include "platform/localsock.h"

namespace juv::safegate {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// --- framing: one JSON object per line ---

bool ghiHet(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line before the deadline; stopFd (or -1) ends the wait early.
Result<std::string> docDong(int fd, Clock::time_point han, int stopFd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    const auto con = std::chrono::duration_cast<std::chrono::milliseconds>(han - Clock::now()).count();
    if (con <= 0) return Err("hết thời gian chờ");
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int r = ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(con));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err(std::string("poll: ") + std::strerror(errno));
    if (r == 0) return Err("hết thời gian chờ");
    if (stopFd >= 0 && (p[1].revents != 0)) return Err("host đang dừng");
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string("recv: ") + std::strerror(errno));
    if (n == 0) return Err("kết nối đóng trước khi có trả lời");
    buf.append(tmp, static_cast<size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
    if (buf.size() > kMaxDongKenh) return Err("dòng quá dài");
  }
}

template <class J>
Result<std::string> layChuoi(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(std::string(k) + " phải là chuỗi");
  return it->template get<std::string>();
}

template <class T, class J>
Result<T> laySo(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return T{};
  if (!it->is_number_integer()) return Err(std::string(k) + " phải là số nguyên");
  if (std::is_unsigned_v<T> && !it->is_number_unsigned()) return Err(std::string(k) + " phải là số không âm");
  return it->template get<T>();
}

class GiuFd {
 public:
  explicit GiuFd(int fd = -1) : fd_(fd) {}
  ~GiuFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  GiuFd(const GiuFd&) = delete;
  GiuFd& operator=(const GiuFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string MaYeuCau(const YeuCauKenh& y) {
  ojson j;
  j["v"] = y.V;
  j["id"] = y.ID;
  j["sub"] = y.Sub;
  if (!y.Rel.empty()) j["rel"] = y.Rel;
  if (y.NArgs != 0) j["nargs"] = y.NArgs;
  if (!y.Khoa.empty()) j["khoa"] = y.Khoa;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<YeuCauKenh> GiaiYeuCau(std::string_view s) {
  json j = json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("yêu cầu không phải JSON object");
  YeuCauKenh y;
  auto v = laySo<int64_t>(j, "v");
  auto id = laySo<uint64_t>(j, "id");
  auto sub = layChuoi(j, "sub");
  auto rel = layChuoi(j, "rel");
  auto na = laySo<int64_t>(j, "nargs");
  auto kh = layChuoi(j, "khoa");
  if (!v.ok()) return v.error();
  if (!id.ok()) return id.error();
  for (auto* r : {&sub, &rel, &kh}) {
    if (!r->ok()) return r->error();
  }
  if (!na.ok()) return na.error();
  y.V = *v;
  y.ID = *id;
  y.Sub = *sub;
  y.Rel = *rel;
  y.NArgs = *na;
  y.Khoa = *kh;
  return y;
}

std::string MaConvThongTin(const ConvThongTin& t) {
  ojson j;
  if (t.ID != 0) j["id"] = t.ID;
  j["conv"] = t.Conv;
  j["agent"] = t.Agent;
  j["cwd"] = t.Cwd;
  if (!t.User.empty()) j["user"] = t.User;
  if (!t.Verdict.empty()) j["verdict"] = t.Verdict;
  if (!t.Reason.empty()) j["reason"] = t.Reason;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ConvThongTin> GiaiConvThongTin(std::string_view s) {
  json j = json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("câu trả lời của host không phải JSON object");
  ConvThongTin t;
  auto id = laySo<uint64_t>(j, "id");
  Result<std::string> f[] = {layChuoi(j, "conv"), layChuoi(j, "agent"),   layChuoi(j, "cwd"),
                             layChuoi(j, "user"), layChuoi(j, "verdict"), layChuoi(j, "reason")};
  if (!id.ok()) return id.error();
  for (auto& r : f) {
    if (!r.ok()) return r.error();
  }
  t.ID = *id;
  t.Conv = *f[0];
  t.Agent = *f[1];
  t.Cwd = *f[2];
  t.User = *f[3];
  t.Verdict = *f[4];
  t.Reason = *f[5];
  return t;
}

std::string DuongSock(const std::string& cfg) { return cfg + "/safe/sock"; }

// --- registrations ---

namespace {

struct Phien {
  uint64_t start = 0;
  std::string conv, agent, cwd, user;
  uint64_t tam = 0;  // token of a temporary registration, 0 for a lasting one
};

class SoPhien {
 public:
  Status them(int pid, Phien p) {
    if (pid <= 0) return Err("pid không hợp lệ");
    if (!ConvHopLe(p.conv)) return Err("conv_id không hợp lệ");
    if (!agentHopLe(p.agent)) return Err(fmt::format("agent {} chưa hỗ trợ chế độ an toàn", QuoteText(p.agent)));
    if (!p.cwd.starts_with('/')) return Err("cwd phải là đường dẫn tuyệt đối");
    auto l = platform::ReadProcLink(pid);
    if (!l) return Err(fmt::format("không đọc được tiến trình {} trong /proc", pid));
    p.start = l->start;
    std::lock_guard lk(mu_);
    donChet();
    auto it = m_.find(pid);
    if (it != m_.end() && it->second.start == p.start && it->second.conv != p.conv) {
      return Err(fmt::format("tiến trình {} đã đăng ký cho chat khác", pid));
    }
    if (it != m_.end() && it->second.start == p.start && p.tam != 0) return Err("đã đăng ký");
    m_[pid] = std::move(p);
    return {};
  }
  void xoa(int pid, uint64_t tam) {
    std::lock_guard lk(mu_);
    auto it = m_.find(pid);
    if (it != m_.end() && (tam == 0 || it->second.tam == tam)) m_.erase(it);
  }
  // The registration that the caller pid descends from, matched by pid and
  // start time at every step.
  std::optional<Phien> tim(int pid) {
    for (int i = 0; i < kMaxDoSauCha && pid > 0; ++i) {
      auto l = platform::ReadProcLink(pid);
      if (!l) return std::nullopt;
      {
        std::lock_guard lk(mu_);
        auto it = m_.find(pid);
        if (it != m_.end() && it->second.start == l->start) return it->second;
      }
      if (pid == 1) break;
      pid = l->ppid;
    }
    return std::nullopt;
  }
  uint64_t tokenMoi() { return ++tok_; }

 private:
  void donChet() {
    for (auto it = m_.begin(); it != m_.end();) {
      auto l = platform::ReadProcLink(it->first);
      it = (!l || l->start != it->second.start) ? m_.erase(it) : std::next(it);
    }
  }
  std::mutex mu_;
  std::map<int, Phien> m_;
  std::atomic<uint64_t> tok_{0};
};

SoPhien& soPhien() {
  static SoPhien s;
  return s;
}

}  // namespace

Status DangKyPhien(int pid, const std::string& conv, const std::string& agent, const std::string& cwd,
                   const std::string& user) {
  return soPhien().them(pid, Phien{0, conv, agent, cwd, user, 0});
}

Result<std::function<void()>> DangKyPhienTam(int pid, const std::string& conv, const std::string& agent,
                                             const std::string& cwd, const std::string& user) {
  const uint64_t tok = soPhien().tokenMoi();
  if (auto s = soPhien().them(pid, Phien{0, conv, agent, cwd, user, tok}); !s.ok()) return s.error();
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([pid, tok, once] { std::call_once(*once, [&] { soPhien().xoa(pid, tok); }); });
}

void XoaPhien(int pid) { soPhien().xoa(pid, 0); }

Status GhiPhienBen(const std::string& cfg, const std::string& conv, const std::string& agent,
                   const std::string& convDir, int pid) {
  if (cfg.empty() || !ConvHopLe(conv)) return Err("conv_id không hợp lệ");
  if (auto s = taoThuMuc(convDir); !s.ok()) return s;
  ojson j;
  j["conv"] = conv;
  j["agent"] = agent;
  j["pid"] = pid;
  j["at"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ghiTepNguyenTu(convDir, "phien.json", j.dump());
}

// --- the listener ---

struct MaySock::Impl {
  std::string cfg, path;
  NgheOpts o;
  int lfd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int stop[2] = {-1, -1};
  std::atomic<bool> dong{false};
  std::mutex mu;
  struct KetNoi {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> xong;
  };
  std::list<KetNoi> conns;
  std::thread accept;

  Status moLai() {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Err(fmt::format("{} có sẵn và không phải socket", path));
      // A socket another host still answers on is not ours to take.
      if (auto c = platform::ConnectLocal(path); c.ok()) {
        ::close(*c);
        return Err(fmt::format("{} đang có host khác nghe", path));
      }
      ::unlink(path.c_str());
    }
    auto fd = platform::ListenLocal(path, 64);
    if (!fd.ok()) return Err(fd.error().msg);
    if (lstat(path.c_str(), &st) != 0) {
      ::close(*fd);
      return Err(fmt::format("{} biến mất ngay sau khi mở", path));
    }
    if (lfd >= 0) ::close(lfd);
    lfd = *fd;
    dev = st.st_dev;
    ino = st.st_ino;
    return {};
  }

  bool conNguyen() const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino &&
           st.st_uid == o.uid && (st.st_mode & 0077) == 0;
  }

  static void traLoi(int fd, const ConvThongTin& t) { (void)ghiHet(fd, MaConvThongTin(t) + "\n"); }
  static void tuChoi(int fd, const std::string& why) {
    ConvThongTin t;
    t.Verdict = "deny";
    t.Reason = why;
    traLoi(fd, t);
  }

  void phucVu(int fd) {
    auto peer = platform::PeerOf(fd);
    if (!peer.ok()) return tuChoi(fd, "không đọc được danh tính tiến trình gọi");
    if (peer->uid != o.uid) return tuChoi(fd, "tiến trình gọi không cùng người dùng với host");
    auto line = docDong(fd, Clock::now() + kChoDocKenh, stop[0]);
    if (!line.ok()) return;
    auto y = GiaiYeuCau(*line);
    if (!y.ok()) return tuChoi(fd, "yêu cầu hỏng: " + y.error().msg);
    auto ph = soPhien().tim(peer->pid);
    if (!ph) return tuChoi(fd, "tiến trình gọi không thuộc cuộc chat an toàn nào do host đăng ký");
    ConvThongTin t;
    t.Conv = ph->conv;
    t.Agent = ph->agent;
    t.Cwd = ph->cwd;
    t.User = ph->user;
    t.Verdict = "ok";
    if (y->Sub == "khoa") {
      auto tha = KhoaHost().Lay(ph->conv, y->Khoa, MaxChoSlot);
      if (!tha.ok()) return tuChoi(fd, tha.error().msg);
      traLoi(fd, t);
      // Held until the caller closes its end (or the host stops).
      pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      (*tha)();
      return;
    }
    if (y->Sub == "xong" && o.SauRunXong) o.SauRunXong(ph->conv);
    traLoi(fd, t);
  }

  void donXong() {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->xong->load()) {
        it->t.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void vong() {
    while (!dong.load()) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      const int r = ::poll(p, 2, static_cast<int>(o.nhipKiem.count()));
      if (dong.load()) return;
      if (r < 0 && errno == EINTR) continue;
      donXong();
      if (r == 0 || (p[0].revents & POLLIN) == 0) {
        if (!conNguyen()) {
          if (o.KhiSockBiDoi) o.KhiSockBiDoi();
          std::lock_guard lk(mu);
          (void)moLai();
        }
        continue;
      }
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu);
      if (conns.size() >= kMaxKetNoiKenh) {
        ::close(c);
        continue;
      }
      auto xong = std::make_shared<std::atomic<bool>>(false);
      conns.push_back(KetNoi{std::thread([this, c, xong] {
                               try {
                                 phucVu(c);
                               } catch (...) {
                                 // A fault in one answer must not end the listener.
                               }
                               ::close(c);
                               xong->store(true);
                             }),
                             xong});
    }
  }

  void dongHet() {
    if (dong.exchange(true)) return;
    if (stop[1] >= 0) (void)!::write(stop[1], "x", 1);
    if (accept.joinable()) accept.join();
    std::list<KetNoi> het;
    {
      std::lock_guard lk(mu);
      het.swap(conns);
    }
    for (auto& k : het) k.t.join();
    if (lfd >= 0) {
      if (conNguyen()) ::unlink(path.c_str());
      ::close(lfd);
      lfd = -1;
    }
    for (int& f : stop) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

MaySock::MaySock(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
MaySock::~MaySock() { Dong(); }
void MaySock::Dong() {
  if (p_) p_->dongHet();
}

Result<std::unique_ptr<MaySock>> NgheSock(const std::string& cfg) {
  NgheOpts o;
  o.uid = platform::OwnUid();
  return NgheSockVoi(cfg, std::move(o));
}

Result<std::unique_ptr<MaySock>> NgheSockVoi(const std::string& cfg, NgheOpts o) {
  if (cfg.empty()) return Err("không biết thư mục cấu hình");
  if (auto s = taoThuMuc(cfg + "/safe"); !s.ok()) return s.error();
  struct stat st;
  if (lstat((cfg + "/safe").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != platform::OwnUid()) {
    return Err(fmt::format("{}/safe không phải thư mục của host", cfg));
  }
  if ((st.st_mode & 0077) != 0 && chmod((cfg + "/safe").c_str(), 0700) != 0) {
    return Err(fmt::format("chmod {}/safe: {}", cfg, std::strerror(errno)));
  }
  auto p = std::make_unique<MaySock::Impl>();
  p->cfg = cfg;
  p->path = DuongSock(cfg);
  p->o = std::move(o);
  if (auto s = p->moLai(); !s.ok()) return s.error();
  if (::pipe2(p->stop, O_CLOEXEC) != 0) return Err(std::string("pipe: ") + std::strerror(errno));
  auto* raw = p.get();
  raw->accept = std::thread([raw] { raw->vong(); });
  return std::make_unique<MaySock>(std::move(p));
}

// --- callers ---

namespace {

Result<int> noiSock(const std::string& cfg) {
  if (cfg.empty()) return Err("không biết thư mục cấu hình");
  const std::string path = DuongSock(cfg);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return Err(fmt::format("không có socket của host {}: {}", path, std::strerror(errno)));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != platform::OwnUid()) {
    return Err(fmt::format("{} không phải socket của host", path));
  }
  auto fd = platform::ConnectLocal(path);
  if (!fd.ok()) return Err(fd.error().msg);
  // The other end must be the owner's own process too.
  auto peer = platform::PeerOf(*fd);
  if (!peer.ok() || peer->uid != platform::OwnUid()) {
    ::close(*fd);
    return Err("tiến trình nghe socket không phải của host");
  }
  return *fd;
}

}  // namespace

Result<ConvThongTin> HoiConvQuaSock(const std::string& cfg, std::chrono::milliseconds limit, const YeuCauKenh& y) {
  const auto han = Clock::now() + limit;
  auto fd = noiSock(cfg);
  if (!fd.ok()) return fd.error();
  GiuFd giu(*fd);
  if (!ghiHet(*fd, MaYeuCau(y) + "\n")) return Err("không gửi được yêu cầu tới host");
  auto line = docDong(*fd, han, -1);
  if (!line.ok()) return Err("host không trả lời: " + line.error().msg);
  return GiaiConvThongTin(*line);
}

Result<ThaKhoa> XinKhoaQuaSock(const std::string& cfg, const std::string& kind) {
  if (!KhoaHopLe(kind)) return Err(fmt::format("loại khoá {} không hợp lệ", QuoteText(kind)));
  auto fd = noiSock(cfg);
  if (!fd.ok()) return fd.error();
  // Closed once, by the release or by the last copy of it.
  auto giu = std::make_shared<GiuFd>(*fd);
  YeuCauKenh y;
  y.Sub = "khoa";
  y.Khoa = kind;
  if (!ghiHet(*fd, MaYeuCau(y) + "\n")) return Err("không gửi được yêu cầu khoá tới host");
  // The host waits for the lock itself; a little longer here for the answer.
  auto line = docDong(*fd, Clock::now() + MaxChoSlot + std::chrono::seconds(5), -1);
  if (!line.ok()) return Err("host không trả lời yêu cầu khoá: " + line.error().msg);
  auto t = GiaiConvThongTin(*line);
  if (!t.ok()) return t.error();
  if (t->Verdict != "ok") return Err(t->Reason.empty() ? "host từ chối khoá" : t->Reason);
  // Closing the connection releases the lock in the host.
  auto o = std::make_shared<std::optional<std::shared_ptr<GiuFd>>>(std::move(giu));
  auto mu = std::make_shared<std::mutex>();
  return ThaKhoa([o, mu] {
    std::lock_guard lk(*mu);
    o->reset();
  });
}

}  // namespace juv::safegate
