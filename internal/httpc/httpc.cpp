#include "internal/httpc/httpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace juv::httpc {

namespace {

// libcurl and the libraries under it are loaded at the first request, not
// when the program starts: they are most of its start-up, which every short
// run of the main program (the fenced child of a safe script) would pay.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <class F>
bool nap(void* so, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(so, name));
  return f != nullptr;
}

// Every entry or none: without the library each call fails as a setup error.
const Curl& curl() {
  static const Curl api = [] {
    Curl c;
    void* so = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!so) return c;
    Curl l;
    const bool ok = nap(so, "curl_global_init", l.global_init) && nap(so, "curl_easy_init", l.easy_init) &&
                    nap(so, "curl_easy_setopt", l.easy_setopt) && nap(so, "curl_easy_getinfo", l.easy_getinfo) &&
                    nap(so, "curl_easy_perform", l.easy_perform) && nap(so, "curl_easy_reset", l.easy_reset) &&
                    nap(so, "curl_easy_cleanup", l.easy_cleanup) && nap(so, "curl_easy_strerror", l.easy_strerror) &&
                    nap(so, "curl_share_init", l.share_init) && nap(so, "curl_share_setopt", l.share_setopt) &&
                    nap(so, "curl_share_cleanup", l.share_cleanup) && nap(so, "curl_slist_append", l.slist_append) &&
                    nap(so, "curl_slist_free_all", l.slist_free_all);
    if (ok && l.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) c = l;
    return c;
  }();
  return api;
}

void globalInit() { (void)curl(); }

CURL* curl_easy_init_() { return curl().easy_init ? curl().easy_init() : nullptr; }
template <class... A>
CURLcode curl_easy_setopt_(CURL* h, CURLoption o, A... a) {
  return curl().easy_setopt && h ? curl().easy_setopt(h, o, a...) : CURLE_FAILED_INIT;
}
template <class... A>
CURLcode curl_easy_getinfo_(CURL* h, CURLINFO i, A... a) {
  return curl().easy_getinfo && h ? curl().easy_getinfo(h, i, a...) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_perform_(CURL* h) { return curl().easy_perform && h ? curl().easy_perform(h) : CURLE_FAILED_INIT; }
void curl_easy_reset_(CURL* h) {
  if (curl().easy_reset && h) curl().easy_reset(h);
}
void curl_easy_cleanup_(CURL* h) {
  if (curl().easy_cleanup && h) curl().easy_cleanup(h);
}
const char* curl_easy_strerror_(CURLcode rc) {
  return curl().easy_strerror ? curl().easy_strerror(rc) : "libcurl.so.4 không nạp được";
}
CURLSH* curl_share_init_() { return curl().share_init ? curl().share_init() : nullptr; }
template <class... A>
CURLSHcode curl_share_setopt_(CURLSH* s, CURLSHoption o, A... a) {
  return curl().share_setopt && s ? curl().share_setopt(s, o, a...) : CURLSHE_INVALID;
}
void curl_share_cleanup_(CURLSH* s) {
  if (curl().share_cleanup && s) curl().share_cleanup(s);
}
curl_slist* curl_slist_append_(curl_slist* l, const char* v) {
  return curl().slist_append ? curl().slist_append(l, v) : nullptr;
}
void curl_slist_free_all_(curl_slist* l) {
  if (curl().slist_free_all && l) curl().slist_free_all(l);
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Kind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return Kind::Setup;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Kind::BadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::DNS;
    case CURLE_COULDNT_CONNECT:
      return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::TLS;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return Kind::Network;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::TooManyRedirects;
    default:
      return Kind::Other;
  }
}

// What one hop learns while libcurl runs.
struct Hop {
  const Request* req;
  Response* resp;
  bool stoppedAtCap = false;
  std::string blocked;  // the first address the check refused to dial
  CURL* curl = nullptr;
  bool streaming = false;
  bool stoppedByChunk = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  size_t n = size * nmemb;
  if (hop->streaming) {
    if (hop->req->onPiece(std::string_view(data, n))) return n;
    hop->stoppedByChunk = true;
    return 0;
  }
  if (hop->req->onChunk) {
    long status = 0;
    curl_easy_getinfo_(hop->curl, CURLINFO_RESPONSE_CODE, &status);
    hop->resp->status = static_cast<int>(status);
    if (hop->req->onChunk(*hop->resp, std::string_view(data, n)) && (!hop->req->keepGoing || hop->req->keepGoing()))
      return n;
    hop->resp->truncated = true;
    hop->stoppedAtCap = true;
    return 0;
  }
  std::string& body = hop->resp->body;
  size_t room = hop->req->cap > body.size() ? hop->req->cap - body.size() : 0;
  if (n <= room) {
    body.append(data, n);
    if (hop->req->onProgress) {
      std::string len = hop->resp->Header("Content-Length");
      hop->req->onProgress(body.size(), len.empty() ? 0 : std::strtoull(len.c_str(), nullptr, 10));
    }
    return n;
  }
  body.append(data, room);
  hop->resp->truncated = true;
  if (hop->req->atCap == AtCap::Stop) {
    hop->stoppedAtCap = true;
    return 0;  // ends the transfer
  }
  return n;  // reading on keeps the connection's framing intact
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* req = static_cast<const Hop*>(clientp)->req;
  if (req->keepGoing && !req->keepGoing()) return 1;  // non-zero aborts the transfer
  return req->cancelled && req->cancelled() ? 1 : 0;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  // Each status line (interim answers, redirects) starts a new header block.
  if (line.substr(0, 5) == "HTTP/") {
    hop->resp->headers.clear();
    // "HTTP/1.1 404 Not Found": the text after the code.
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
    size_t sp = rest.find(' ');
    hop->resp->reason = sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)));
    return n;
  }
  if (trim(line).empty()) {
    // The end of a header block: only the final answer's goes to onHead.
    long status = 0;
    curl_easy_getinfo_(hop->curl, CURLINFO_RESPONSE_CODE, &status);
    if (hop->req->onHead && status >= 200 && !(hop->req->redirectRule && isRedirectStatus(status))) {
      hop->streaming = hop->req->onHead(static_cast<int>(status), hop->resp->headers) && hop->req->onPiece;
      hop->resp->streamed = hop->streaming;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    hop->resp->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  return n;
}

std::string ipText(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* a) {
  auto* hop = static_cast<Hop*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::span<const uint8_t> ip;
  if (a->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&a->addr);
    ip = {reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4};
  } else if (a->family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    ip = {reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16};
  } else {  // not an IP address
    if (hop->blocked.empty()) hop->blocked = fmt::format("họ địa chỉ {}", a->family);
    return CURL_SOCKET_BAD;
  }
  if (hop->req->blocked(ip)) {
    if (hop->blocked.empty()) hop->blocked = ipText(ip);
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Slist = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

Slist headerLines(const HeaderList& headers, const Request& req, bool sendsBody) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    list = curl_slist_append_(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // Only what the caller gave goes out: no guessed form type, no 100-continue.
  auto without = [&](std::string_view name) {
    if (!hasHeader(headers, name)) list = curl_slist_append_(list, (std::string(name) + ":").c_str());
  };
  if (sendsBody) without("Content-Type");
  without("Expect");
  for (const auto& name : req.withoutDefault) without(name);
  return Slist(list, curl_slist_free_all_);
}

}  // namespace

std::string headerValue(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (sameName(k, name)) return v;
  return "";
}

bool hasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& kv : h)
    if (sameName(kv.first, name)) return true;
  return false;
}

struct Pool::Impl {
  explicit Impl(size_t limit) : idleLimit(limit) {}

  // Made with the first call, so that a pool built at start-up costs nothing
  // until a request goes out (loading the client library takes a while).
  CURLSH* Share() {
    std::call_once(shareMade, [this] {
      globalInit();
      share = curl_share_init_();
      curl_share_setopt_(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt_(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt_(share, CURLSHOPT_USERDATA, this);
      // Not CURL_LOCK_DATA_CONNECT: a shared connection cache is unsafe across
      // threads whatever the locks; each handle keeps its own connections.
      curl_share_setopt_(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt_(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }
  ~Impl() {
    for (CURL* c : idle) curl_easy_cleanup_(c);
    if (share) curl_share_cleanup_(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::once_flag shareMade;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;

  const size_t idleLimit;
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu
};

Pool::Pool(size_t idleLimit) : impl_(std::make_unique<Impl>(idleLimit)) {}
Pool::~Pool() = default;

// The easy handle of one call: one of the pool's warm ones when there is a
// pool (one thread at a time uses it), else a fresh one.
class Handle {
 public:
  explicit Handle(Pool* pool) : pool_(pool ? pool->impl_.get() : nullptr) {
    if (pool_) {
      std::lock_guard<std::mutex> l(pool_->mu);
      if (!pool_->idle.empty()) {
        h_ = pool_->idle.back();
        pool_->idle.pop_back();
      }
    }
    if (!h_) h_ = curl_easy_init_();
  }
  ~Handle() {
    if (!h_) return;
    // Drops the options that point into the finished call (error buffer,
    // header list): closing a connection later may still write to them.
    curl_easy_reset_(h_);
    if (pool_) {
      std::lock_guard<std::mutex> l(pool_->mu);
      if (pool_->idle.size() < pool_->idleLimit) {
        pool_->idle.push_back(h_);
        return;
      }
    }
    curl_easy_cleanup_(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* get() const { return h_; }
  CURLSH* share() const { return pool_ ? pool_->Share() : nullptr; }

 private:
  Pool::Impl* pool_;
  CURL* h_ = nullptr;
};

Result<Response> Perform(const Request& req) {
  using Clock = std::chrono::steady_clock;
  globalInit();
  Handle h(req.pool);
  if (!h.get()) return Error(Kind::Setup, fmt::format("{} \"{}\": không khởi tạo được libcurl", req.method, req.url));
  CURL* c = h.get();

  const bool byRule = static_cast<bool>(req.redirectRule);
  const auto deadline = Clock::now() + req.timeout;
  std::string url = req.url;
  std::string method = req.method;
  std::optional<std::string> body = req.body;
  HeaderList headers = req.headers;

  for (int made = 0;;) {
    auto left = req.timeout;
    if (req.timeout.count() > 0) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error(Kind::Timeout, fmt::format("{} \"{}\": hết thời gian", method, url));
    }

    Response resp;
    Hop hop{&req, &resp, false, {}, c, false, false};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_reset_(c);  // keeps the handle's connections and caches
    if (CURLSH* sh = h.share()) curl_easy_setopt_(c, CURLOPT_SHARE, sh);
    curl_easy_setopt_(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt_(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt_(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Proxies from the environment must never see loopback or cloud traffic,
    // and a checked address is dialled straight.
    curl_easy_setopt_(c, CURLOPT_PROXY, "");
    curl_easy_setopt_(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
    curl_easy_setopt_(c, CURLOPT_ERRORBUFFER, errbuf);
    if (left.count() > 0) curl_easy_setopt_(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (req.connectTimeout.count() > 0) {
      auto ct = left.count() > 0 ? std::min(left, req.connectTimeout) : req.connectTimeout;
      curl_easy_setopt_(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ct.count()));
    }
    if (!byRule && req.maxRedirects > 0) {
      curl_easy_setopt_(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt_(c, CURLOPT_MAXREDIRS, req.maxRedirects);
    }
    if (req.blocked) {
      curl_easy_setopt_(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
      curl_easy_setopt_(c, CURLOPT_OPENSOCKETDATA, &hop);
    }
    curl_easy_setopt_(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt_(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt_(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt_(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt_(c, CURLOPT_TCP_NODELAY, 1L);
    if (req.keepGoing || req.cancelled) {
      curl_easy_setopt_(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt_(c, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt_(c, CURLOPT_XFERINFODATA, &hop);
    }
    if (req.chunkSize > 0) curl_easy_setopt_(c, CURLOPT_BUFFERSIZE, static_cast<long>(req.chunkSize));

    const bool sendsBody = method != "HEAD" && body.has_value();
    if (method == "HEAD") {
      curl_easy_setopt_(c, CURLOPT_NOBODY, 1L);
    } else if (body) {
      curl_easy_setopt_(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt_(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      if (method != "POST") curl_easy_setopt_(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt_(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    Slist lines = headerLines(headers, req, sendsBody);
    curl_easy_setopt_(c, CURLOPT_HTTPHEADER, lines.get());

    CURLcode rc = curl_easy_perform_(c);
    ++made;
    long status = 0;
    curl_easy_getinfo_(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(hop.stoppedAtCap && rc == CURLE_WRITE_ERROR)) {
      if (!hop.blocked.empty()) return Error(Kind::Blocked, hop.blocked);
      Kind kind = kindOf(rc);
      if ((req.cancelled && rc == CURLE_ABORTED_BY_CALLBACK) || (hop.stoppedByChunk && rc == CURLE_WRITE_ERROR))
        kind = Kind::Network;
      Error e(kind, fmt::format("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror_(rc)));
      if ((!req.answerOnceStarted && !hop.streaming) || status == 0) return e;
      resp.cut = std::move(e);
    }
    resp.status = static_cast<int>(status);
    if (!byRule || resp.cut) return resp;

    char* next = nullptr;
    curl_easy_getinfo_(c, CURLINFO_REDIRECT_URL, &next);
    if (!isRedirect(status) || next == nullptr) return resp;
    std::string target = next;
    if (!req.redirectRule(target, made)) return Error(Kind::RedirectRefused, target);
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
    // Credentials stay with the address they were given for.
    std::erase_if(headers,
                  [](const auto& kv) { return sameName(kv.first, "Authorization") || sameName(kv.first, "Cookie"); });
    url = std::move(target);
  }
}

}  // namespace juv::httpc
