#include "internal/httpd/http.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace juv::httpd {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names are stored the way the wire usually spells them
// ("content-type" → "Content-Type"); a name with other characters than a
// token's is kept as given.
std::string CanonicalKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? Upper(c) : Lower(c);
    up = c == '-';
  }
  return out;
}

// Like url.ParseQuery: pairs split on "&", a pair with ";" or a bad escape
// is dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos || part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text; every step reports whether it matched.
struct DateScanner {
  std::string_view s;
  bool Lit(std::string_view t) {
    if (s.substr(0, t.size()) != t) return false;
    s.remove_prefix(t.size());
    return true;
  }
  bool Num(int digits, int& out, bool spacePadded = false) {
    if (s.size() < size_t(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      char c = s[i];
      if (spacePadded && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s.remove_prefix(digits);
    return true;
  }
  template <size_t N>
  bool Word(const std::array<const char*, N>& words, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(words[i])) {
        if (index) *index = int(i);
        return true;
      }
    }
    return false;
  }
  bool Clock(std::tm& t) { return Num(2, t.tm_hour) && Lit(":") && Num(2, t.tm_min) && Lit(":") && Num(2, t.tm_sec); }
};

std::optional<int64_t> ToUnix(std::tm t) {
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return std::nullopt;
  }
  return int64_t(timegm(&t));
}

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

std::string Header::Get(std::string_view name) const {
  auto it = m_.find(std::string(name));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = m_.find(std::string(name));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

bool Header::Has(std::string_view name) const { return m_.count(std::string(name)) > 0; }

void Header::Set(std::string_view name, std::string value) {
  m_.erase(std::string(name));
  m_[CanonicalKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  auto it = m_.find(std::string(name));
  if (it == m_.end()) {
    m_[CanonicalKey(name)] = {std::move(value)};
  } else {
    it->second.push_back(std::move(value));
  }
}

void Header::Del(std::string_view name) { m_.erase(std::string(name)); }

std::string Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  for (auto& kv : ParseQuery(rawQuery)) {
    if (kv.first == name) return true;
  }
  return false;
}

std::multimap<std::string, std::string> Request::QueryAll() const {
  std::multimap<std::string, std::string> out;
  for (auto& kv : ParseQuery(rawQuery)) out.emplace(std::move(kv.first), std::move(kv.second));
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

Result<size_t> Request::ReadBody(std::string& out, size_t n) {
  if (!body_) return size_t{0};
  return body_->Read(out, n);
}

Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  if (contentLength > 0 && uint64_t(contentLength) > limit) return Err("quá lớn");
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    // Ask for one byte past the limit so an over-long body is seen as such.
    size_t room = limit + 1 - out.size();
    auto n = ReadBody(out, std::min(kChunk, room));
    if (!n) return n.error();
    if (out.size() > limit) return Err("quá lớn");
    if (*n == 0) return out;
  }
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // Headers set for the content that was meant to be sent do not describe an error.
  h.Del("Content-Length");
  h.Del("Cache-Control");
  h.Del("Last-Modified");
  h.Del("ETag");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {

// A URL with a scheme ("http:") or an authority ("//host") is left as it is.
bool IsAbsoluteURL(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  size_t i = 0;
  for (; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) continue;
    break;
  }
  return i > 0 && i < url.size() && url[i] == ':';
}

// Control bytes too: they may not stand in a header, and a browser drops a
// tab or line feed from a URL, which can turn "/\t/x" into "//x".
std::string HexEscapeNonASCII(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string url, int status) {
  if (!IsAbsoluteURL(url)) {
    std::string old = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = PathClean(url);
    if (trailing && url.back() != '/') url += '/';
    // A browser reads "/\host" as "//host", another site: escape it.
    if (url.size() > 1 && url[1] == '\\') url.replace(1, 1, "%5C");
    url += query;
  }
  Header& h = w.header();
  bool hadType = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + StatusText(status) + "</a>.\n\n");
  }
}

std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = PathClean(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

Status SetRequestTarget(Request& r, std::string_view target) {
  r.target = std::string(target);
  if (target == "*") {
    r.rawPath = r.path = "*";
    r.rawQuery.clear();
    return Status::Ok();
  }
  std::string_view rest = target;
  if (!rest.empty() && rest[0] != '/') {
    // Absolute form, as sent to proxies: "http://host/path?query".
    size_t sep = rest.find("://");
    std::string scheme(rest.substr(0, sep == std::string_view::npos ? 0 : sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), Lower);
    if (scheme != "http" && scheme != "https") return Err("invalid request-target");
    rest.remove_prefix(sep + 3);
    size_t end = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  r.rawQuery = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  r.rawPath = rawPath.empty() ? "/" : std::string(rawPath);
  auto path = PathUnescape(r.rawPath);
  if (!path) return Err("invalid URL escape in " + std::string(rawPath));
  r.path = std::move(*path);
  return Status::Ok();
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  std::tm t{};
  int year = 0;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    DateScanner d{s};
    if (d.Word(kDays, nullptr) && d.Lit(", ") && d.Num(2, t.tm_mday) && d.Lit(" ") && d.Word(kMonths, &t.tm_mon) &&
        d.Lit(" ") && d.Num(4, year) && d.Lit(" ") && d.Clock(t) && d.Lit(" GMT") && d.s.empty()) {
      t.tm_year = year - 1900;
      return ToUnix(t);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    DateScanner d{s};
    if (d.Word(kLongDays, nullptr) && d.Lit(", ") && d.Num(2, t.tm_mday) && d.Lit("-") && d.Word(kMonths, &t.tm_mon) &&
        d.Lit("-") && d.Num(2, year) && d.Lit(" ") && d.Clock(t) && d.Lit(" GMT") && d.s.empty()) {
      t.tm_year = year < 69 ? year + 100 : year;
      return ToUnix(t);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994".
    DateScanner d{s};
    if (d.Word(kDays, nullptr) && d.Lit(" ") && d.Word(kMonths, &t.tm_mon) && d.Lit(" ") && d.Num(2, t.tm_mday, true) &&
        d.Lit(" ") && d.Clock(t) && d.Lit(" ") && d.Num(4, year) && d.s.empty()) {
      t.tm_year = year - 1900;
      return ToUnix(t);
    }
  }
  return std::nullopt;
}

}  // namespace juv::httpd
