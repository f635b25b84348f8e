#include "app/cli_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/cli_names.h"
#include "internal/bodau/utf8.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "platform/platform.h"

namespace juv::app {

namespace {

constexpr size_t kCatDoiSo = 300;   // bytes of one argument in X-Juv-Lenh
constexpr size_t kTranLenh = 2048;  // characters of the whole X-Juv-Lenh value
constexpr char kCongMacDinh[] = "8765";
constexpr char kLocal[] = "http://127.0.0.1:";

std::mutex lenhMu;
std::vector<std::string> lenhTienTrinh;
std::atomic<bool> daGanGA{false};

std::string trimmed(std::string_view s) { return std::string(bodau::CatKhoangTrang(s)); }

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : "";
}

bool batDau(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool laDiaChiDayDu(std::string_view s) { return batDau(s, "http://") || batDau(s, "https://"); }

bool toanSo(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "host:port" of an address (user information left out) and its path.
struct PhanURL {
  std::string hostPort;
  std::string path;
};
std::optional<PhanURL> tachURL(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(p + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  PhanURL out{std::string(authority), ""};
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    out.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return out;
}

// The numeric port of "host:port" or "[v6]:port", "" when it carries none.
std::string congCua(std::string_view hostPort) {
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') return "";
    port = hostPort.substr(close + 2);
  } else {
    size_t colon = hostPort.find(':');
    if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos) return "";
    port = hostPort.substr(colon + 1);
  }
  return toanSo(port) ? std::string(port) : "";
}

// A small secret file of the owner's ~/.config/juv: only a regular file
// (not a link, folder or device) is read.
std::optional<std::string> docTepBiMat(const char* name) {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return std::nullopt;
  std::string path = (std::filesystem::path(*home) / ".config" / "juv" / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < 4096) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return trimmed(data);
  }
  ::close(fd);
  return std::nullopt;
}

std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (size_t left = in.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += left == 2 ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (!query) keep = keep || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void datHeader(httpclient::Request& req, const std::string& name, const std::string& value) {
  for (auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  req.headers.emplace_back(name, value);
}

std::string docStdin() {
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

}  // namespace

void datLenhTienTrinh(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lk(lenhMu);
  lenhTienTrinh = std::move(args);
}

bool congHopLe(std::string_view port) {
  if (!toanSo(port) || port.size() > 5) return false;
  long v = std::strtol(std::string(port).c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}

std::string agentCLIPort() {
  if (std::string p = envTrim("JUV_PORT"); !p.empty()) return p;
  if (std::string u = envTrim("JUV_HOST_URL"); !u.empty()) {
    if (auto parts = tachURL(u)) {
      if (std::string p = congCua(parts->hostPort); !p.empty()) return p;
    }
  }
  if (auto dir = config::Dir(); dir.ok()) {
    if (auto data = fsx::DocFile((std::filesystem::path(*dir) / "cong").string()); data.ok()) {
      std::string t = trimmed(*data);
      char* end = nullptr;
      errno = 0;
      long v = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
      if (!t.empty() && errno == 0 && end && *end == '\0' && !std::isspace(static_cast<unsigned char>(t[0])) &&
          v >= 1 && v <= 65535) {
        return std::to_string(v);
      }
    }
  }
  return kCongMacDinh;
}

std::string juvSelfPath() {
  auto exe = platform::SelfExePath();
  if (!exe.ok() || exe->empty()) return "juv";
  char buf[PATH_MAX];
  if (::realpath(exe->c_str(), buf) != nullptr) return buf;
  return *exe;
}

std::string docUINonceCLI() {
  auto v = docTepBiMat("ui_nonce");
  if (!v || v->size() != 32) return "";
  for (char c : *v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  return *v;
}

bool laHostCucBo(const std::string& url) {
  std::string port = agentCLIPort();
  if (!congHopLe(port)) return false;
  auto parts = tachURL(url);
  return parts && "http://" + parts->hostPort == kLocal + port;
}

std::string giaTriLenh(const std::vector<std::string>& args) {
  std::vector<std::string> cut;
  cut.reserve(args.size());
  for (const auto& a : args) {
    if (a.size() > kCatDoiSo)
      cut.push_back(bodau::ChiUTF8(std::string_view(a).substr(0, kCatDoiSo)) + "…");
    else
      cut.push_back(a);
  }
  for (size_t n = cut.size(); n > 0; --n) {
    nlohmann::json arr = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i) arr.push_back(cut[i]);
    std::string v = base64(arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (v.size() <= kTranLenh) return v;
  }
  return "";
}

void ganGiayHost(httpclient::Request& req) {
  if (!laHostCucBo(req.url)) return;
  std::string key = envTrim("JUV_CONV_KEY");
  if (key.empty()) {
    // Outside a chat the owner's own process proves itself with the UI nonce.
    if (std::string nonce = docUINonceCLI(); !nonce.empty()) datHeader(req, "X-Juv-Caller", nonce);
    return;
  }
  datHeader(req, "X-Juv-Conv-Key", key);
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lk(lenhMu);
    args = lenhTienTrinh;
  }
  if (std::string v = giaTriLenh(args); !v.empty()) datHeader(req, "X-Juv-Lenh", v);
}

void jobGanDau(httpclient::Request& req) {
  if (!laHostCucBo(req.url)) return;
  std::string path = tachURL(req.url)->path;
  bool job = path == "/api/job" || (batDau(path, "/api/job/") && path != "/api/job/status");
  if (!job) return;
  if (auto secret = docTepBiMat("job_secret"); secret && !secret->empty()) datHeader(req, "X-Juv-Job-Khoa", *secret);
  if (std::string id = envTrim("JUV_JOB_ID"); !id.empty()) datHeader(req, "X-Juv-Job-Id", id);
}

void ganLenhGA(httpclient::Request& req, const std::string& url) {
  if (cliTenGA.empty()) return;
  std::string port = agentCLIPort();
  if (!congHopLe(port) || !batDau(url, kLocal + port)) return;
  if (daGanGA.exchange(true)) return;
  datHeader(req, "X-Juv-Lenh-Ga", cliTenGA);
}

Result<HostReply> agentCLIDoHanMa(std::string_view method, const std::string& path,
                                  const std::optional<std::string>& body, std::chrono::milliseconds limit, size_t cap) {
  std::string url = path;
  if (!laDiaChiDayDu(path)) {
    std::string port = agentCLIPort();
    url = kLocal + port + path;
    // A port that is not a number could turn the address into another host.
    if (!congHopLe(port)) {
      return Err(
          fmt::format("không gọi được {} (app chưa chạy?): cổng \"{}\" không hợp lệ (cần số 1–65535)", url, port));
    }
  }
  httpclient::Request req;
  req.method = std::string(method);
  req.url = url;
  req.timeout = limit;
  req.maxBody = cap;
  if (body) {
    req.body = *body;
    datHeader(req, "Content-Type", "application/json");
  }
  ganGiayHost(req);
  jobGanDau(req);
  ganLenhGA(req, url);
  auto resp = httpclient::Do(req);
  if (!resp.ok()) return Err(fmt::format("không gọi được {} (app chưa chạy?): {}", url, resp.error().msg));
  return HostReply{std::move(resp->body), resp->status};
}

Result<std::string> agentCLIDo(std::string_view method, const std::string& path,
                               const std::optional<std::string>& body) {
  auto r = agentCLIDoHanMa(method, path, body, kHanGoi, kTranDoc);
  if (!r.ok()) return r.error();
  return std::move(r->body);
}

Result<HostReply> agentCLIDoMa(std::string_view method, const std::string& path,
                               const std::optional<std::string>& body) {
  return agentCLIDoHanMa(method, path, body, kHanGoi, kTranDoc);
}

Result<std::string> agentCLIPostJSON(const std::string& path, const nlohmann::ordered_json& obj) {
  std::string data;
  try {
    data = obj.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  return agentCLIDo("POST", path, data);
}

std::string_view boXuongDongCuoi(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

int agentCLIPrint(const Result<std::string>& reply) {
  if (!reply.ok()) {
    std::fprintf(stderr, "❌ %s\n", reply.error().msg.c_str());
    return 1;
  }
  std::string out(boXuongDongCuoi(reply.value()));
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

Result<std::string> cliJSONArg(const std::string& arg) {
  std::string data;
  if (arg == "-") {
    data = docStdin();
    if (std::ferror(stdin)) return Err("không đọc được JSON: đọc stdin lỗi");
  } else if (batDau(arg, "@")) {
    auto file = fsx::DocFile(arg.substr(1));
    if (!file.ok()) return Err("không đọc được JSON: " + file.error().msg);
    data = std::move(*file);
  } else {
    data = arg;
  }
  if (data.size() > 2 && batDau(data, "\xEF\xBB\xBF")) data.erase(0, 3);
  if (!nlohmann::json::accept(data)) {
    std::string_view head = bodau::DauKyTu(data, 80);
    return Err(fmt::format(
        "params không phải JSON hợp lệ: {}{}", head,
        "\n   (PowerShell nuốt dấu nháy kép — ghi JSON ra file UTF-8 rồi truyền @file.json; đừng đẩy qua stdin "
        "\"-\" vì PowerShell 5.1 làm mất dấu tiếng Việt)"));
  }
  return data;
}

std::optional<std::string> convGoiLenh(const std::string& conv) {
  if (std::string c = trimmed(conv); !c.empty()) return c;
  if (std::string c = envTrim("JUV_CONV_ID"); !c.empty()) return c;
  std::fputs(
      "❌ không biết lệnh này gọi từ cuộc chat nào.\n"
      "   Chạy trong JUV thì biến JUV_CONV_ID đã có sẵn; nếu không có, hãy nêu rõ:\n"
      "   juv view --conv <mã cuộc chat> <tệp>      ·      juv form --conv <mã cuộc chat> <tệp>.jsonf\n"
      "   (mã cuộc chat của bạn nằm trong biến JUV_CONV_ID; xem các cuộc chat bằng `juv peers`)\n",
      stderr);
  return std::nullopt;
}

std::string queryEscape(std::string_view s) { return escape(s, true); }
std::string pathEscape(std::string_view s) { return escape(s, false); }

int cmdAPI(const std::vector<std::string>& rest) {
  if (rest.size() < 2) {
    std::fputs("Cách dùng: juv api <GET|POST> <path> ['<json>' | @file.json | -]\n", stderr);
    return 2;
  }
  std::string method = rest[0];
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string path = rest[1];
  if (!laDiaChiDayDu(path) && !batDau(path, "/")) path = "/" + path;
  std::optional<std::string> body;
  if (rest.size() >= 3 && !trimmed(rest[2]).empty()) {
    auto json = cliJSONArg(rest[2]);
    if (!json.ok()) {
      std::fprintf(stderr, "❌ %s\n", json.error().msg.c_str());
      return 2;
    }
    body = std::move(*json);
  }
  auto r = agentCLIDoMa(method, path, body);
  if (!r.ok()) return agentCLIPrint(r.error());
  // The answer is printed whatever its status; a refusal or a host fault is
  // still a failed call for whoever runs it.
  int code = agentCLIPrint(r->body);
  return r->status >= 400 ? 1 : code;
}

}  // namespace juv::app
