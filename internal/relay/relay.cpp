#include "internal/relay/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/relay/wsclient.h"
#include "internal/relay/yamux.h"
#include "platform/platform.h"

namespace juv::relay {

namespace {

constexpr const char* kStateFileName = "remote-relay.on";
constexpr const char* kDefaultLocal = "127.0.0.1:8765";
constexpr auto kDialLimit = std::chrono::seconds(20);
constexpr auto kLocalDialLimit = std::chrono::seconds(5);
constexpr size_t kPipeChunk = 256 * 1024;  // one yamux frame at most
constexpr size_t kRelayURLBodyCap = 2048;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f"), e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : std::string(s.substr(b, e - b + 1));
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += d[p[i] >> 4], out += d[p[i] & 15];
  return out;
}

// The host part (with its port) of an absolute URL; none without "scheme://host".
std::optional<std::string> hostOf(const std::string& u) {
  size_t s = u.find("://");
  if (s == std::string::npos || s == 0) return std::nullopt;
  for (size_t i = 0; i < s; ++i)
    if (!std::isalnum(static_cast<unsigned char>(u[i])) && u[i] != '+' && u[i] != '-' && u[i] != '.')
      return std::nullopt;
  std::string rest = u.substr(s + 3);
  std::string hp = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = hp.rfind('@'); at != std::string::npos) hp = hp.substr(at + 1);
  if (hp.empty()) return std::nullopt;
  return hp;
}

std::string quoteGo(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A TCP connection to 127.0.0.1:port within the limit; -1 on failure.
int dialLocal(const std::string& addr) {
  size_t c = addr.rfind(':');
  int port = std::atoi(addr.c_str() + c + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLocalDialLimit).count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      r = 0;
    else
      r = -1;
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Copies both ways; when either direction ends, the local connection and
// then the stream are closed.
void pipeToLocal(std::shared_ptr<yamux::Stream> st, std::string local) {
  int fd = dialLocal(local);
  if (fd < 0) {
    st->Close();
    return;
  }
  auto end = [&] {
    ::shutdown(fd, SHUT_RDWR);
    st->Close();
  };
  std::thread up([&] {
    std::string buf(kPipeChunk, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (!st->Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) break;
    }
    end();
  });
  std::string buf(kPipeChunk, '\0');
  for (;;) {
    size_t n = st->Read(buf.data(), buf.size());
    if (n == 0) break;
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (off < n) break;
  }
  end();
  up.join();
  ::close(fd);
}

// From the kernel's generator: the key is made at start, before the host
// listens, and the crypto library's own would set itself up first.
std::string khoaMoi() {
  unsigned char b[24];
  if (!platform::RandomBytes(b, sizeof b)) return "";
  return hexOf(b, sizeof b);
}

}  // namespace

const std::string& KhoaTunnel() {
  static const std::string k = khoaMoi();
  return k;
}

std::string boQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '?') {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '"' && s[j] != '\'') ++j;
    out += "?…";
    i = j - 1;
  }
  return out;
}

Status serverChoPhep(const std::string& server) {
  auto h = hostOf(trim(server));
  if (!h) return Err("server không hợp lệ");
  std::vector<std::string> allowed;
  if (auto b = hostOf(auth::BaseURL())) allowed.push_back(lower(*b));
  if (const char* env = std::getenv("JUV_RELAY_SERVER_ALLOW")) {
    std::stringstream ss(env);
    std::string item;
    while (std::getline(ss, item, ',')) {
      std::string t = trim(item);
      if (t.empty()) continue;
      auto eh = hostOf(t);
      allowed.push_back(lower(eh ? *eh : t));
    }
  }
  const std::string want = lower(*h);
  for (const auto& a : allowed)
    if (a == want) return Status::Ok();
  return Err("server " + quoteGo(*h) + " không được phép (chỉ BaseURL / JUV_RELAY_SERVER_ALLOW)");
}

std::string toWS(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("https://", 0) == 0) return "wss://" + base.substr(8);
  if (base.rfind("http://", 0) == 0) return "ws://" + base.substr(7);
  return base;
}

std::string khoaTK(const std::string& userID, const std::string& accessToken) {
  if (!userID.empty()) return userID;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(accessToken.data()), accessToken.size(), d);
  return "tok:" + hexOf(d, 4);
}

std::string trangThaiJSON(const TrangThai& t) {
  nlohmann::ordered_json j{{"running", t.running},
                           {"connected", t.connected},
                           {"url", t.url},
                           {"support_url", t.supportURL},
                           {"error", t.error}};
  if (t.coTaiKhoan) j["account"] = {{"id", t.accountID}, {"name", t.accountName}};
  return j.dump();
}

// --- the service ------------------------------------------------------------------

struct Service::Loop {
  std::stop_source stop;
  std::thread th;
};

Service::Service() = default;
Service::~Service() { Shutdown(); }

Service& svc() {
  static Service* s = [] {
    auto* p = new Service();  // lives for the process: tasks may still read it at exit
    auth::SetKhiDoiToken([p] { p->baoDoi(); });
    logx::MaskInLogs(KhoaTunnel());
    return p;
  }();
  return *s;
}

void Service::SetHostURL(std::string u) {
  std::lock_guard lk(mu_);
  hostURL_ = std::move(u);
}
void Service::SetOnConnected(std::function<void()> f) {
  std::lock_guard lk(mu_);
  onConnected_ = std::move(f);
}
void Service::SetSettings(Settings s) {
  std::lock_guard lk(mu_);
  settings_ = s;
}

void Service::baoDoi() {
  {
    std::lock_guard lk(doiMu_);
    doi_ = true;
  }
  doiCv_.notify_all();
}

std::string Service::stateFile() {
  auto d = config::Dir();
  if (!d.ok()) return "";
  return (std::filesystem::path(*d) / kStateFileName).string();
}

Result<std::string> diaChiNoi(const std::string& localURL) {
  std::string u = trim(localURL);
  if (u.empty()) return std::string(kDefaultLocal);
  size_t s = u.find("://");
  if (s == std::string::npos || s == 0) return Err("local_url không hợp lệ: thiếu scheme");
  auto hp = hostOf(u);
  if (!hp) return Err("local_url không hợp lệ: thiếu host");
  std::string port;
  if ((*hp)[0] == '[') {
    size_t e = hp->find(']');
    if (e == std::string::npos) return Err("local_url không hợp lệ: thiếu ]");
    if (e + 1 < hp->size() && (*hp)[e + 1] == ':') port = hp->substr(e + 2);
  } else if (size_t c = hp->rfind(':'); c != std::string::npos) {
    port = hp->substr(c + 1);
  }
  if (port.empty()) port = lower(u.substr(0, s)) == "https" ? "443" : "80";
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return Err("port không hợp lệ");
  return "127.0.0.1:" + std::to_string(std::atoi(port.c_str()));
}

TrangThai Service::snapshot() {
  TrangThai t;
  std::string uid;
  {
    std::lock_guard lk(mu_);
    t.running = running_;
    t.connected = connected_;
    t.url = url_;
    t.supportURL = supportURL_;
    t.error = lastErr_;
    uid = uid_;
    t.accountID = uid_;
    t.accountName = ten_;
  }
  if (t.connected) {
    auto tok = auth::LoadToken();
    if (tok.ok() && khoaTK(tok->user.ID, tok->AccessToken) == uid) {
      t.coTaiKhoan = true;
    } else {
      t.connected = false;
      t.error = "đang đổi tài khoản — nối lại…";
    }
  }
  if (!t.coTaiKhoan) t.accountID.clear(), t.accountName.clear();
  return t;
}

TrangThai Service::Status() { return snapshot(); }

Result<TrangThai> Service::Start(const std::string& localURL, const std::string& server) {
  const std::string dev = config::DeviceID();
  if (dev.empty()) return Err("không xác định được device id");
  std::string base = trim(server);
  if (!base.empty()) {
    if (auto st = serverChoPhep(base); !st.ok()) return st.error();
  } else {
    base = auth::BaseURL();
  }
  std::string host;
  {
    std::lock_guard lk(mu_);
    host = hostURL_;
  }
  auto local = diaChiNoi(trim(host).empty() ? localURL : host);
  if (!local.ok()) return local.error();
  const std::string tunnel = toWS(base) + "/api/app/tunnel?device=" + auth::queryEscape(dev) +
                             "&name=" + auth::queryEscape(hostName()) + "&khoa=" + auth::queryEscape(KhoaTunnel());

  auto next = std::make_unique<Loop>();
  std::unique_ptr<Loop> old;
  {
    std::lock_guard lk(mu_);
    if (loop_) {
      loop_->stop.request_stop();
      old = std::move(loop_);
    }
    running_ = true;
    lastErr_.clear();
    supportURL_.clear();
    base_ = base;
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    url_ = b + "/connect";
  }
  if (std::string f = stateFile(); !f.empty()) {
    if (auto st = fsx::GhiChac(f, localURL, 0600); !st.ok())
      logx::Printf("[relay] không ghi được {}: {}", kStateFileName, st.error().msg);
  }
  if (old && old->th.joinable()) old->th.join();
  {
    std::lock_guard lk(mu_);
    next->th = std::thread([this, tok = next->stop.get_token(), tunnel, l = *local] { loop(tok, tunnel, l); });
    // A Stop or Start that came in between owns the state now.
    if (!running_ || loop_) {
      next->stop.request_stop();
      old_.push_back(std::move(next));
    } else {
      loop_ = std::move(next);
    }
  }
  return snapshot();
}

TrangThai Service::Stop() {
  std::unique_ptr<Loop> old;
  {
    std::lock_guard lk(mu_);
    if (loop_) {
      loop_->stop.request_stop();
      old = std::move(loop_);
    }
    running_ = false;
    connected_ = false;
    url_.clear();
    supportURL_.clear();
  }
  if (std::string f = stateFile(); !f.empty()) ::unlink(f.c_str());
  if (old && old->th.joinable()) old->th.join();
  return snapshot();
}

void Service::Shutdown() {
  std::unique_ptr<Loop> cur;
  std::vector<std::unique_ptr<Loop>> old;
  {
    std::lock_guard lk(mu_);
    if (loop_) loop_->stop.request_stop();
    cur = std::move(loop_);
    old.swap(old_);
    running_ = false;
    connected_ = false;
  }
  if (cur && cur->th.joinable()) cur->th.join();
  for (auto& l : old)
    if (l->th.joinable()) l->th.join();
}

void Service::Resume() {
  std::string f = stateFile();
  if (f.empty()) return;
  std::ifstream in(f, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (auto r = Start(ss.str(), ""); !r.ok()) logx::Printf("[relay] không tự nối lại: {}", r.error().msg);
}

void Service::ClearResume() {
  if (std::string f = stateFile(); !f.empty()) ::unlink(f.c_str());
}

void Service::loop(std::stop_token stop, std::string tunnelURL, std::string local) {
  for (;;) {
    bool doiTK = false;
    juv::Status st = serveOnce(stop, tunnelURL, local, &doiTK);
    std::chrono::milliseconds pause;
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      if (!st.ok() && !stop.stop_requested()) lastErr_ = boQuery(st.error().msg);
      pause = settings_.pause;
    }
    if (stop.stop_requested()) return;
    if (st.error().is(KindDoiTaiKhoan) || st.error().is(KindChuaDangNhap)) continue;
    std::unique_lock lk(doiMu_);
    doiCv_.wait_for(lk, stop, pause, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

juv::Status Service::serveOnce(std::stop_token stop, const std::string& tunnelURL, const std::string& local,
                               bool* doiTK) {
  Settings cfg;
  {
    std::lock_guard lk(mu_);
    cfg = settings_;
  }
  auto tok = auth::LoadToken();
  if (!tok.ok()) {
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      uid_.clear();
      ten_.clear();
      lastErr_ = kErrChuaDangNhap;
    }
    std::unique_lock lk(doiMu_);
    doiCv_.wait_for(lk, stop, cfg.nhipCanh, [&] { return doi_; });
    doi_ = false;
    return Err(KindChuaDangNhap, kErrChuaDangNhap);
  }
  const std::string key = khoaTK(tok->user.ID, tok->AccessToken);

  DialOptions o;
  o.timeout = kDialLimit;
  o.writeTimeout = cfg.writeTimeout;
  auth::Headers h;
  h.Set("Authorization", "Bearer " + tok->AccessToken);
  auth::DongDauPhienBan(h);
  o.headers = h.list;
  DialRefusal refusal;
  auto conn = DialWS(tunnelURL, o, stop, &refusal);
  if (!conn.ok()) {
    if (refusal.status == 401 || refusal.status == 403)
      auth::CloudGate.GhiPhanHoi("/api/app/tunnel", refusal.status, refusal.body);
    return Err("dial WS: " + boQuery(tunnelURL) + ": " + conn.error().msg);
  }

  yamux::Config yc;
  yc.keepAliveInterval = cfg.keepAlive;
  yc.connectionWriteTimeout = cfg.writeTimeout;
  auto session = yamux::Session::Server(std::move(*conn), yc);

  std::function<void()> onConnected;
  {
    std::lock_guard lk(mu_);
    if (key != uid_) {
      supportURL_.clear();
      if (!uid_.empty()) logx::Printf("[relay] hầm đổi tài khoản: {} → {}", uid_, key);
    }
    uid_ = key;
    ten_ = tok->user.Name;
    connected_ = true;
    lastErr_.clear();
    onConnected = onConnected_;
  }
  std::thread hook;
  if (onConnected) hook = std::thread([onConnected] { onConnected(); });

  // The account watch: a logout or another account ends the session.
  std::atomic<bool> doi{false};
  std::stop_source ended;
  std::thread watch([&, endTok = ended.get_token()] {
    std::stop_callback onEnd(endTok, [this] {
      std::lock_guard lk(doiMu_);
      doiCv_.notify_all();
    });
    for (;;) {
      {
        std::unique_lock lk(doiMu_);
        doiCv_.wait_for(lk, stop, cfg.nhipCanh, [&] { return doi_ || endTok.stop_requested(); });
        doi_ = false;
      }
      if (stop.stop_requested() || endTok.stop_requested()) return;
      auto t = auth::LoadToken();
      if (!t.ok() || khoaTK(t->user.ID, t->AccessToken) != key) {
        doi = true;
        session->Close();
        return;
      }
    }
  });
  std::stop_callback onStop(stop, [&session] { session->Close(); });

  struct Pipe {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Pipe> pipes;
  std::string why;
  for (;;) {
    auto st = session->Accept();
    if (!st.ok()) {
      why = st.error().msg;
      break;
    }
    for (auto it = pipes.begin(); it != pipes.end();) {
      if (it->done->load()) {
        it->th.join();
        it = pipes.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    pipes.push_back(Pipe{std::thread([s = *st, local, done] {
                           pipeToLocal(s, local);
                           *done = true;
                         }),
                         done});
  }
  ended.request_stop();
  watch.join();
  session->Close();
  for (auto& p : pipes) p.th.join();
  if (hook.joinable()) hook.join();
  *doiTK = doi.load();
  if (*doiTK) return Err(KindDoiTaiKhoan, kErrDoiTaiKhoan);
  return Err(why);
}

Result<TrangThai> Service::supportLink(const std::string& mucDich) {
  auto tok = auth::LoadToken();
  if (!tok.ok()) return Err("cần đăng nhập: " + tok.error().msg);
  std::string base;
  {
    std::lock_guard lk(mu_);
    base = base_;
  }
  if (base.empty()) base = auth::BaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = "/api/app/relay-url?device=" + auth::queryEscape(config::DeviceID());
  if (!mucDich.empty()) path += "&muc_dich=" + auth::queryEscape(mucDich);
  if (auto refused = auth::CloudGate.Chan("GET", path)) return Err(refused->msg);
  auth::OutRequest req;
  req.url = base + path;
  req.headers.Set("Authorization", "Bearer " + tok->AccessToken);
  auth::DongDauPhienBan(req.headers);
  auto a = auth::goiCloud(auth::Client::Http, req, auth::kAnswerCap);
  if (!a.ok()) return Err(a.error().msg);
  if (a->status != 200) {
    auth::CloudGate.GhiPhanHoi(path, a->status, a->body.substr(0, kRelayURLBodyCap));
    return Err("relay-url HTTP " + std::to_string(a->status));
  }
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  std::string u;
  if (j.is_object() && j.contains("url") && j["url"].is_string()) u = j["url"].get<std::string>();
  {
    std::lock_guard lk(mu_);
    supportURL_ = u;
  }
  return snapshot();
}

}  // namespace juv::relay
