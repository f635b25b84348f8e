#include "pkg/cpa/dangnhap.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/paths.h"
#include "platform/platform.h"

extern char** environ;

namespace juv::cpa {

namespace {

constexpr size_t kLoginLogKeep = 80;
constexpr std::chrono::seconds kChoXong{2};
constexpr std::chrono::seconds kNopHan{20};
constexpr size_t kNopBodyCap = 65536;

std::string dnQuoted(const std::string& s) {
  nlohmann::json j = s;
  return j.dump();
}

// The program's environment: the host's own, never a management password.
std::vector<std::string> loginEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("MANAGEMENT_PASSWORD=", 0) == 0) continue;
    out.push_back(std::move(kv));
  }
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string queryDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string firstQuery(const std::string& raw, const std::string& name) {
  size_t at = 0;
  while (at <= raw.size()) {
    size_t amp = raw.find('&', at);
    std::string pair = raw.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    size_t eq = pair.find('=');
    if (queryDecode(pair.substr(0, eq)) == name) return eq == std::string::npos ? "" : queryDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

struct DiaChi {
  std::string scheme, host, port, path, query;
  bool coPort = false;
};

std::optional<DiaChi> tachDiaChi(const std::string& u) {
  auto sep = u.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  DiaChi d;
  d.scheme = ToLower(u.substr(0, sep));
  for (char c : d.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string rest = u.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string::npos) rest.resize(h);
  size_t authEnd = rest.find_first_of("/?");
  std::string auth = rest.substr(0, authEnd);
  std::string tail = authEnd == std::string::npos ? "" : rest.substr(authEnd);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return std::nullopt;
    d.host = auth.substr(1, close - 1);
    std::string after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      d.coPort = true;
      d.port = after.substr(1);
    }
  } else {
    auto colon = auth.find(':');
    d.host = auth.substr(0, colon);
    if (colon != std::string::npos) {
      d.coPort = true;
      d.port = auth.substr(colon + 1);
    }
  }
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
  auto q = tail.find('?');
  d.path = tail.substr(0, q);
  if (q != std::string::npos) d.query = tail.substr(q + 1);
  return d;
}

// Socket inodes held by the processes of one group.
std::set<std::string> socketsOfGroup(int pgid) {
  std::set<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::ifstream st(base + "/stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid) continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char buf[128];
      ssize_t n = ::readlink((base + "/fd/" + f->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string link(buf, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) out.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

}  // namespace

// ---- the job ----

LoginView LoginJob::snapshot() {
  std::lock_guard lk(mu_);
  LoginView v{Provider, url_, state_, err_, log_, 0, tepMoi_};
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - std::chrono::steady_clock::now()).count();
  v.secondsLeft = left > 0 ? left : 0;
  return v;
}

void LoginJob::addLog(const std::string& line) {
  std::lock_guard lk(mu_);
  log_.push_back(line);
  if (log_.size() > kLoginLogKeep) log_.erase(log_.begin(), log_.end() - kLoginLogKeep);
}

void LoginJob::setState(const std::string& state, const std::string& err) {
  std::lock_guard lk(mu_);
  state_ = state;
  if (!err.empty()) err_ = err;
}

std::string LoginJob::viSaoHong() {
  std::lock_guard lk(mu_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    std::string low = ToLower(*it);
    const std::string key = "authentication failed:";
    auto at = low.find(key);
    if (at == std::string::npos) continue;
    std::string why = TrimSpace(it->substr(at + key.size()));
    if (why.empty()) continue;
    if (why.find("project_id") != std::string::npos)
      return "Google đang chặn đăng nhập vì lý do bảo mật. Bạn hãy cài phần mềm Antigravity hoặc AGY CLI vào máy "
             "tính bàn trước, rồi login bằng chính email này trong phần mềm đó để xem Google báo gì, yêu cầu xác "
             "nhận ra sao. Chỉ khi nào thao tác đó thành công thì email này mới dùng được tool JUV LLM. (" +
             why + ")";
    return "engine báo: " + why;
  }
  return "";
}

void LoginJob::cancel() {
  stop_.request_stop();
  setState("canceled");
}

bool LoginJob::active() {
  std::lock_guard lk(mu_);
  return state_ == "starting" || state_ == "waiting";
}

void LoginJob::cancelAndWait() {
  cancel();
  std::unique_lock lk(mu_);
  doneCv_.wait_for(lk, kChoXong, [&] { return done_; });
}

int LoginJob::pid() {
  std::lock_guard lk(mu_);
  return pid_;
}

bool LoginJob::xong() {
  std::lock_guard lk(mu_);
  return done_;
}

// ---- the registry ----

std::vector<std::string> loginArgs(const std::string& provider) {
  std::vector<std::string> a{"-" + provider + "-login", "-no-browser", "-config", cpaConfig()};
  if (provider == "codex") {
    a.push_back("-oauth-callback-port");
    a.push_back("1455");
  }
  return a;
}

std::string modelOnLogin(const std::string& provider, bool quick) {
  return quick && provider == "codex" ? "gpt-5.6-luna" : "";
}

Result<std::pair<std::shared_ptr<LoginJob>, std::string>> DangNhap::BatDau(const std::string& nha, bool nhanh) {
  std::lock_guard lk(loginMu_);
  for (auto& [id, j] : loginDS_)
    if (j->Provider == nha && j->active()) j->cancelAndWait();
  auto job = startLogin(nha, nhanh);
  if (!job.ok()) return job.error();
  std::string id = "login-" + std::to_string(++loginSeq_);
  loginDS_[id] = *job;
  return std::make_pair(*job, id);
}

Result<std::shared_ptr<LoginJob>> DangNhap::Phien(const std::string& ma) {
  std::lock_guard lk(loginMu_);
  auto it = loginDS_.find(ma);
  if (it == loginDS_.end()) return Err("phiên đăng nhập " + dnQuoted(ma) + " không còn");
  return it->second;
}

std::set<int> DangNhap::congDangCho() {
  std::vector<std::shared_ptr<LoginJob>> jobs;
  {
    std::lock_guard lk(loginMu_);
    for (auto& [id, j] : loginDS_)
      if (j->active()) jobs.push_back(j);
  }
  std::set<int> out;
  for (auto& j : jobs)
    if (int p = j->pid(); p > 0)
      for (int port : congNgheCuaNhom(p)) out.insert(port);
  return out;
}

Result<std::shared_ptr<LoginJob>> DangNhap::startLogin(const std::string& nha, bool nhanh) {
  bool known = false;
  for (const auto& r : loginProviders())
    if (r.key == nha) known = true;
  if (!known) return Err("nhà cung cấp " + dnQuoted(nha) + " không đăng nhập được");
  const std::string bin = cpaBin();
  if (!fsx::CoFile(bin)) return Err("chưa cài não (thiếu " + bin + ")");
  auto args = loginArgs(nha);
  execx::Cmd cmd = execx::Lenh(bin, args, std::filesystem::path(bin).parent_path().string());
  if (auto st = execx::KiemTraCmd(&cmd); !st.ok()) return Err("không chạy được đăng nhập: " + st.error().msg);
  auto job = std::make_shared<LoginJob>();
  job->Provider = nha;
  job->QuickAuth = nhanh;
  job->ModelOnSuccess = modelOnLogin(nha, nhanh);
  job->batLuc_ = std::chrono::system_clock::now() - std::chrono::seconds(2);
  job->deadline_ = std::chrono::steady_clock::now() + han;
  for (const auto& a : listAccounts()) job->before_.insert(a.File);
  auto runIt = [this, job, args] { run(job, args); };
  if (go)
    go(runIt);
  else
    runIt();
  return job;
}

void DangNhap::run(const std::shared_ptr<LoginJob>& job, std::vector<std::string> args) {
  static const std::regex urlRe(R"(https://[^\s"']+)");
  const std::string bin = cpaBin();
  execx::ChayOpts o;
  o.limit = han + them;
  o.combine = false;
  o.dir = std::filesystem::path(bin).parent_path().string();
  o.env = loginEnv();
  o.keep = false;
  o.stop = job->stop_.get_token();
  o.onStart = [&](int pid) {
    std::lock_guard lk(job->mu_);
    job->pid_ = pid;
  };
  o.onLine = [&](const std::string& raw) {
    std::string line = TrimSpace(raw);
    if (line.empty()) return;
    job->addLog(line);
    std::lock_guard lk(job->mu_);
    if (!job->url_.empty()) return;
    std::smatch m;
    if (!std::regex_search(line, m, urlRe)) return;
    std::string u = m[0].str();
    while (!u.empty() && std::strchr(".,)\"'", u.back())) u.pop_back();
    job->url_ = u;
    if (job->state_ == "starting") job->state_ = "waiting";
  };
  execx::KetQuaChay kq = execx::ChayVoi(bin, args, o);
  {
    std::lock_guard lk(job->mu_);
    job->pid_ = 0;
  }
  std::string found = newAccount(*job);
  if (!found.empty()) {
    finishLogin(*job, found);
  } else if (kq.quaHan) {
    job->setState("error", "quá hạn chờ (~4 phút) — bấm Thêm tài khoản rồi đăng nhập ngay");
  } else if (std::string why = job->viSaoHong(); !why.empty()) {
    job->setState("error", why);
  } else if (!kq.status.ok()) {
    job->setState("error", "đăng nhập không thành công: " + kq.status.error().msg);
  } else {
    job->setState("error", "không thấy tài khoản mới được lưu — thử lại");
  }
  std::lock_guard lk(job->mu_);
  job->done_ = true;
  job->doneCv_.notify_all();
}

std::string DangNhap::newAccount(LoginJob& job) {
  auto accs = listAccounts();
  const Account* hit = nullptr;
  for (const auto& a : accs)
    if (!job.before_.count(a.File)) {
      hit = &a;
      break;
    }
  if (!hit) {
    for (const auto& a : accs) {
      if (a.Provider != job.Provider) continue;
      struct stat st {};
      if (::stat(fsx::Join({cpaAuthDir(), a.File}).c_str(), &st) != 0) continue;
      auto mt =
          std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      if (mt >= job.batLuc_) {
        hit = &a;
        break;
      }
    }
  }
  if (!hit) return "";
  {
    std::lock_guard lk(job.mu_);
    job.tepMoi_ = hit->File;
  }
  return hit->Email + " (" + hit->Provider + ")";
}

void DangNhap::finishLogin(LoginJob& job, const std::string& text) {
  job.addLog("Đã lưu tài khoản: " + text);
  if (!job.ModelOnSuccess.empty()) {
    Status st = apModel ? apModel(job.ModelOnSuccess) : Status::Ok();
    if (!st.ok()) {
      job.setState("error", "đã lưu tài khoản nhưng chưa chọn được model: " + st.error().msg);
      return;
    }
    job.addLog("Đã chọn model: " + job.ModelOnSuccess);
  }
  job.setState("done");
  if (sauKhiLuu) sauKhiLuu();
}

// ---- the pasted callback ----

Result<std::string> soiCallback(const std::string& pasted) {
  std::string u = TrimSpace(pasted);
  if (u.empty()) return Err("chưa dán địa chỉ nào");
  auto d = tachDiaChi(u);
  if (!d) return Err("địa chỉ không đọc được");
  if (d->scheme != "http") return Err("chỉ nhận địa chỉ http:// của localhost, không nhận " + dnQuoted(d->scheme));
  std::string h = ToLower(d->host);
  if (h != "localhost" && h != "127.0.0.1" && h != "::1")
    return Err("chỉ nhận localhost hoặc 127.0.0.1, không nhận " + dnQuoted(d->host));
  bool portOK =
      d->coPort && !d->port.empty() && d->port.size() <= 5 &&
      std::all_of(d->port.begin(), d->port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (portOK) {
    int p = std::stoi(d->port);
    portOK = p >= 1024 && p <= 65535;
  }
  if (!portOK)
    return Err("thiếu cổng hoặc cổng không hợp lệ — địa chỉ phải dạng http://localhost:51121/oauth-callback?…");
  if (ToLower(d->path).find("callback") == std::string::npos)
    return Err("đường dẫn " + dnQuoted(d->path) + " không phải lối callback");
  if (TrimSpace(firstQuery(d->query, "code")).empty())
    return Err("link thiếu tham số code — chép cả địa chỉ trên thanh trình duyệt, đừng cắt bớt");
  if (TrimSpace(firstQuery(d->query, "state")).empty())
    return Err("link thiếu tham số state — chép cả địa chỉ trên thanh trình duyệt, đừng cắt bớt");
  std::string host = d->host.find(':') != std::string::npos ? "[" + d->host + "]" : d->host;
  return "http://" + host + ":" + std::to_string(std::stoi(d->port)) + d->path +
         (d->query.empty() ? "" : "?" + d->query);
}

Status NopCallback(const std::string& pasted, const std::set<int>& allowed) {
  auto url = soiCallback(pasted);
  if (!url.ok()) return url.error();
  auto d = tachDiaChi(*url);
  const std::string port = d ? d->port : "";
  // Only a login program of this host waiting on that port gets the code.
  if (!allowed.count(std::stoi(port))) return Err("không có phiên đăng nhập nào đang chờ ở cổng " + port);
  httpc::Request rq;
  rq.url = *url;
  rq.timeout = kNopHan;
  rq.cap = kNopBodyCap;
  auto r = httpc::Perform(rq);
  if (!r.ok()) {
    if (r.error().is(httpc::Kind::Connect))
      return Err("phiên đăng nhập ở cổng " + port +
                 " đã đóng (JUV khởi động lại, hoặc phiên quá 4 phút). Mã trong link chỉ dùng được với đúng phiên đã "
                 "sinh ra nó, nên link này bỏ đi: chọn lại nhà cung cấp để lấy LINK MỚI rồi đăng nhập lại");
    return Err("cửa nghe ở cổng " + port + " không trả lời: " + r.error().msg);
  }
  if (r->status < 400) return Status::Ok();
  return Err("cửa nghe trả " + std::to_string(r->status) + " — mã trong link có thể đã dùng rồi hoặc đã hết hạn");
}

std::set<int> congNgheCuaNhom(int pid) {
  std::set<int> out;
  auto inodes = socketsOfGroup(pid);
  // A socket the host itself holds (one a child inherited) is never a
  // login listener: the host's own port stays out.
  for (const auto& own : socketsOfGroup(static_cast<int>(::getpgrp()))) inodes.erase(own);
  if (DIR* self = ::opendir("/proc/self/fd")) {
    while (dirent* f = ::readdir(self)) {
      char buf[128];
      ssize_t n = ::readlinkat(::dirfd(self), f->d_name, buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string link(buf, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.erase(link.substr(8, link.size() - 9));
    }
    ::closedir(self);
  }
  if (inodes.empty()) return out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (st != "0A" || !inodes.count(inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      out.insert(static_cast<int>(std::strtol(local.substr(colon + 1).c_str(), nullptr, 16)));
    }
  }
  return out;
}

Status openURL(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return Err("chỉ mở được link https");
  return platform::OpenURL(url);
}

}  // namespace juv::cpa
