#include "internal/server/core/middleware.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/wsmessage.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/ws_origin.h"
#include "internal/server/tables.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;

namespace {

std::string envTrim(const char* name, bool* set = nullptr) {
  const char* v = std::getenv(name);
  if (set) *set = v != nullptr;
  std::string s = v ? v : "";
  size_t b = s.find_first_not_of(" \t\n\r\v\f"), e = s.find_last_not_of(" \t\n\r\v\f");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Counts the body bytes the handler reads.
class CountingBody : public httpd::BodySource {
 public:
  CountingBody(std::shared_ptr<httpd::BodySource> inner, long long* n) : inner_(std::move(inner)), n_(n) {}
  Result<size_t> Read(std::string& out, size_t n) override {
    if (!inner_) return size_t{0};
    auto got = inner_->Read(out, n);
    if (got.ok()) *n_ += static_cast<long long>(*got);
    return got;
  }

 private:
  std::shared_ptr<httpd::BodySource> inner_;
  long long* n_;
};

// Keeps the first status and, for failures, the first 4 KiB of the reply.
class ReplyRecorder : public ResponseWriter {
 public:
  explicit ReplyRecorder(ResponseWriter& inner) : inner_(inner) {}
  httpd::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override {
    if (!status_) status_ = 200;
    if (status_ >= 400 && kept_.size() < kKeep) kept_.append(data.substr(0, kKeep - kept_.size()));
    return inner_.Write(data);
  }
  bool Flush() override { return inner_.Flush(); }
  int Status() const override { return inner_.Status(); }
  ResponseWriter* Unwrap() override { return &inner_; }
  int first() const { return status_; }
  const std::string& kept() const { return kept_; }

 private:
  static constexpr size_t kKeep = 4096;
  ResponseWriter& inner_;
  int status_ = 0;
  std::string kept_;
};

bool laLoopbackThuan(const Request& r) {
  return isLoopbackRequest(r) && !r.header.Has("X-Forwarded-For") && !r.header.Has("Forwarded") &&
         !r.header.Has("X-Real-IP");
}

// Seams of features that hook into the chain; each passes the request on
// until its feature lands.
bool lanGate(ResponseWriter&, Request&) { return true; }
void raoHarnessChat(const Request&) {}
void demLenh(const std::string&) {}
std::string nhacAgentHienTai() { return ""; }

void logHostOrigin(const Request& r, ThrottleLog& bang) {
  std::string mode = envTrim("JUV_HOST_ORIGIN_LOG");
  if (mode == "0") return;
  std::string origin = r.header.Get("Origin");
  auto line = [&r](const std::string& o, const std::string& h) {
    return "host-origin: host=" + logx::Quote(h) + " origin=" + logx::Quote(o) + " path=" + logx::Quote(r.path);
  };
  const char* raw = std::getenv("JUV_HOST_ORIGIN_LOG");
  if (raw && std::string(raw) == "1") {
    logx::Line(line(origin, r.host));
    return;
  }
  bang.Note(origin, r.host, line);
}

}  // namespace

const char* const kAnalyticsOrigin = "https://www.googletagmanager.com";

std::string cspReportOnly() {
  return std::string(
             "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; script-src 'self' "
             "'unsafe-inline' 'unsafe-eval' data: blob: ") +
         kAnalyticsOrigin +
         "; img-src 'self' data: blob: https:; connect-src 'self' ws: wss: http: https:; "
         "frame-ancestors 'self'";
}

std::string tenUpload(const Request& r, long long* conv) {
  *conv = -1;
  if (r.method != "POST") return "";
  static const std::pair<const char*, const char*> fixed[] = {
      {"/api/form/save", "form/save"},       {"/api/form/upload", "form/upload"},
      {"/api/voice/clone", "voice/clone"},   {"/api/debug-upload", "debug-upload"},
      {"/api/inbox/upload", "inbox/upload"}, {"/api/gslides/create", "gslides/create"},
  };
  for (const auto& [path, name] : fixed)
    if (r.path == path) return name;
  const std::string pre = "/api/conversations/", suf = "/upload";
  const std::string& p = r.path;
  if (p.size() <= pre.size() + suf.size() || !startsWith(p, pre) ||
      p.compare(p.size() - suf.size(), suf.size(), suf) != 0)
    return "";
  std::string id = p.substr(pre.size(), p.size() - pre.size() - suf.size());
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return "";
  // A number past the 64-bit range is no conversation id.
  long long v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec == std::errc() && end == id.data() + id.size() && v >= 0) *conv = v;
  return "conversations/{id}/upload";
}

std::string lamSachLog(const std::string& s, size_t n) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1) {
      out += (c < 32 || c == 127) ? ' ' : static_cast<char>(c);
    } else {
      out.append(s, i, len);
    }
    i += len;
    ++chars;
  }
  return out;
}

std::string loiTuThan(const std::string& replyBody) {
  auto j = nlohmann::json::parse(replyBody, nullptr, false);
  if (!j.is_object()) return "";
  auto e = j.find("error");
  if (e == j.end() || !e->is_string() || e->get<std::string>().empty()) return "";
  std::string text = e->get<std::string>();
  RE2::GlobalReplace(&text, reDuongWin(), "<đường>");
  RE2::GlobalReplace(&text, reDuongAbs(), "\\1<đường>");
  return lamSachLog(text, 160);
}

httpd::Handler composeMiddleware(const std::vector<Middleware>& layers, httpd::Handler inner) {
  httpd::Handler h = std::move(inner);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    h = [layer = *it, next = std::move(h)](ResponseWriter& w, Request& r) { layer(w, r, next); };
  return h;
}

std::vector<Middleware> hostMiddleware(ThrottleLog& log, ThrottleLog& wsLog) {
  return {
      // 1. Page policy, before any inner layer can answer.
      [](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        if (std::getenv("JUV_CSP_REPORT_ONLY") == nullptr || std::string(std::getenv("JUV_CSP_REPORT_ONLY")) != "0")
          w.header().Set("Content-Security-Policy-Report-Only", cspReportOnly());
        next(w, r);
      },
      // 2. Writes from another site are refused; every flagged request is logged.
      [&log](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        if (!startsWith(r.path, "/api/edge/hand")) {
          bool hasOrigin = r.header.Has("Origin");
          bool flagged = !wsHostTinCay(r.host) || (hasOrigin && !wsOriginChoPhep(r)) ||
                         (!hasOrigin && ToLower(r.header.Get("Sec-Fetch-Site")) == "cross-site");
          if (flagged) {
            logHostOrigin(r, log);
            const std::string& m = r.method;
            if (hostOriginEnforced() && (m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE")) {
              httpd::Error(w, "host/origin không được phép", 403);
              return;
            }
          }
        }
        next(w, r);
      },
      // 3. WebSocket Origin rule.
      [&wsLog](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        if (startsWith(r.path, "/ws/")) {
          const char* every = std::getenv("JUV_WS_ORIGIN_LOG");
          if (every && std::string(every) == "1")
            logx::Line("ws-origin: thấy origin=" + logx::Quote(r.header.Get("Origin")) +
                       " host=" + logx::Quote(r.host) + " path=" + logx::Quote(r.path) +
                       " cho=" + (wsOriginChoPhep(r) ? "true" : "false"));
          if (!wsChanOrigin(w, r, wsLog)) return;
        }
        next(w, r);
      },
      // 4. Upload log, around everything inside.
      [](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        long long conv = -1;
        std::string name = tenUpload(r, &conv);
        if (name.empty()) {
          next(w, r);
          return;
        }
        auto start = std::chrono::steady_clock::now();
        long long read = 0;
        auto body = r.Body();
        r.SetBody(std::make_shared<CountingBody>(body, &read));
        ReplyRecorder rec(w);
        next(rec, r);
        r.SetBody(body);  // the counter lives on this frame only
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::string status = rec.first() ? std::to_string(rec.first()) : "0 (chưa trả)";
        std::string loi = rec.first() >= 400 ? loiTuThan(rec.kept()) : "";
        if (loi.empty()) loi = "—";
        std::string origin = lamSachLog(r.header.Get("Origin"), 100);
        logx::Line(fmt::format("[upload] POST {} conv={} status={} khai={} doc={} ms={} origin={} host={} loi={}", name,
                               conv < 0 ? "-" : std::to_string(conv), status, r.contentLength, read, ms,
                               origin.empty() ? "-" : origin, lamSachLog(r.host, 100), logx::Quote(loi)));
      },
      // 5.
      [](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        if (!lanGate(w, r)) return;
        next(w, r);
      },
      // 6.
      [](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        raoHarnessChat(r);
        next(w, r);
      },
      // 7. Command usage, counted only for calls made on this machine itself.
      [](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        if (std::string lenh = r.header.Get("X-JUV-Lenh-GA"); !lenh.empty() && laLoopbackThuan(r)) demLenh(lenh);
        next(w, r);
      },
      // 8. Notices for agents ride on their API replies.
      [](ResponseWriter& w, Request& r, const httpd::Handler& next) {
        if (startsWith(r.path, "/api/") && isLoopbackRequest(r)) {
          if (std::string n = nhacAgentHienTai(); !n.empty())
            w.header().Set("X-JUV-Nhac-Agent", agentspawn::Base64Encode(n));
        }
        next(w, r);
      },
  };
}

}  // namespace juv::server
