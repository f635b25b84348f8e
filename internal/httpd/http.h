// The host's HTTP model: handlers are plain functions over a Request and a
// ResponseWriter. Only transport.cpp knows the wire library underneath.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::httpd {

// Header names compare without regard to letter case; values keep their order.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class Header {
 public:
  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::map<std::string, std::vector<std::string>, CaseLess>& all() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, CaseLess> m_;
};

// Pulls the request body from the connection as the handler reads it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into out (appending); returns bytes read, 0 at the end.
  virtual Result<size_t> Read(std::string& out, size_t n) = 0;
};

class Request {
 public:
  std::string method;
  std::string target;    // request-target as received
  std::string rawPath;   // escaped path of the target
  std::string path;      // unescaped path
  std::string rawQuery;  // query without "?"
  std::string proto = "HTTP/1.1";
  std::string host;        // Host header
  std::string remoteAddr;  // "ip:port", IPv6 as "[ip]:port"
  Header header;
  int64_t contentLength = -1;  // -1: not declared
  // True once the client has gone away (closed its end) while the handler
  // runs; unset for requests that did not come from a connection.
  std::function<bool()> clientGone;

  // First value of a query parameter ("" when absent) and whether it is present.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::multimap<std::string, std::string> QueryAll() const;

  // Path values of the matched route pattern, by wildcard name.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }

  // Reads at most n bytes of body (appending to out); 0 at the end.
  Result<size_t> ReadBody(std::string& out, size_t n);
  // Reads the whole body, failing with "quá lớn" past limit bytes.
  Result<std::string> ReadAll(size_t limit);
  void SetBody(std::shared_ptr<BodySource> b) { body_ = std::move(b); }
  std::shared_ptr<BodySource> Body() const { return body_; }

 private:
  std::map<std::string, std::string> values_;
  std::string pattern_;
  std::shared_ptr<BodySource> body_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 when none was written); returns bytes accepted.
  virtual size_t Write(std::string_view data) = 0;
  // Sends what is buffered now; false when the writer cannot flush.
  virtual bool Flush() = 0;
  // Status written so far, 0 when none.
  virtual int Status() const = 0;
  // The writer this one wraps, for code that needs the transport's own
  // writer underneath (a WebSocket upgrade); nullptr when it wraps none.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Helpers shared by handlers.
void WriteText(ResponseWriter& w, int status, std::string_view text);
// Go-style error reply: text/plain, nosniff, text followed by "\n"; drops
// Cache-Control, Last-Modified and ETag set earlier.
void Error(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);
// Redirect: Location is url (a relative url is resolved against the request path).
void Redirect(ResponseWriter& w, Request& r, std::string url, int status);
std::string StatusText(int status);

// Percent-decoding of a path segment; nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Slash-path cleaning ("." and ".." resolved, repeated slashes folded), rooted;
// a trailing slash is kept (except that "" and "/" both give "/").
std::string CleanPath(std::string_view p);
// Lexical cleaning of a slash path without rooting it or keeping a trailing
// slash ("" gives ".").
std::string PathClean(std::string_view p);

// Fills target, rawPath, path and rawQuery of r from a request-target
// ("/p?q", "*", or an absolute "http://host/p?q", whose host also goes to
// r.host); fails on a bad escape or a target of another form.
Status SetRequestTarget(Request& r, std::string_view target);

// Escapes & < > " ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);
// Percent-escapes what may not stand in a URL path ("/" is kept).
std::string EscapePath(std::string_view s);

// HTTP dates: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") out; in, also the
// obsolete RFC 850 and asctime forms. Unix seconds, UTC.
std::string FormatHTTPDate(int64_t unixSeconds);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace juv::httpd
