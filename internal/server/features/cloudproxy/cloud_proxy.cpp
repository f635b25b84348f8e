// The UI, add-on pages and agents never hold the owner's cloud token: they
// ask the host, which forwards allowed cloud paths with its own login.
#include "internal/server/features/cloudproxy/cloud_proxy.h"

#include <re2/re2.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/httpd/fileserver.h"
#include "internal/safego/safego.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"

namespace juv::server {

namespace {

constexpr size_t kProxyBodyMax = 8 * 1024 * 1024;
constexpr size_t kBookingBodyMax = 256 * 1024;

// Seams of the memory tree, which keeps caches of what these writes change;
// each does nothing until its feature lands.
void zidoriJuvcodeXong(const std::string& /*answer*/) {}
void zidoriQuenCay() {}
void zidoriQuenDem() {}
void ZidoriLamMoi() {}

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

bool laPhuongThucGhi(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Extension of what follows a marker: from the last "." not followed by a separator.
std::string phanMoRong(const std::string& rest) {
  size_t dot = rest.rfind('.');
  if (dot == std::string::npos || rest.find_first_of("/\\", dot) != std::string::npos) return "";
  return ToLower(rest.substr(dot));
}

enum class Doc { Ok, TooBig, Failed };

Doc docThan(Request& r, size_t limit, std::string* out) {
  out->clear();
  for (;;) {
    size_t want = std::min<size_t>(64 * 1024, limit + 1 - out->size());
    auto n = r.ReadBody(*out, want);
    if (!n.ok()) return Doc::Failed;
    if (*n == 0) return Doc::Ok;
    if (out->size() > limit) return Doc::TooBig;
  }
}

// Cloud content served on the host's own origin must never be active:
// everything but the public player assets goes out sandboxed.
void chanNoiDungChuDong(ResponseWriter& w, bool laTaiSanCongKhai) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!laTaiSanCongKhai) w.header().Set("Content-Security-Policy", "sandbox");
}

bool laTrinhPhatVideo(const std::string& path) {
  const std::string mark = "/pub/juv-video-player.js";
  size_t at = path.find(mark);
  if (at == std::string::npos) return false;
  size_t after = at + mark.size();
  return after == path.size() || path[after] == '?';
}

}  // namespace

DuongCloud duongCloudSach(const std::string& rawRest) {
  DuongCloud out;
  std::string low = ToLower(rawRest);
  if (low.find("%2f") != std::string::npos || low.find("%5c") != std::string::npos ||
      rawRest.find('\\') != std::string::npos)
    return out;
  auto decoded = httpd::PathUnescape(rawRest);
  if (!decoded) return out;
  std::string path = TrimSpace(*decoded);
  if (path.empty()) {
    out.kind = DuongCloud::Empty;
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    bool finalSlash = !last && slash + 1 == path.size();
    if (seg == "." || seg == ".." || (seg.empty() && !(last && start > 0))) return out;
    if (last || finalSlash) break;
    start = slash + 1;
  }
  out.kind = DuongCloud::Ok;
  out.path = path;
  out.upstream = "/api/app/" + httpd::EscapePath(path);
  return out;
}

bool duongBookingHopLe(const std::string& rest) {
  static const RE2 re(R"(^(me|slots|mine|reservations(/\d+)?|admin/(grants|slots(/open|/\d+(/confirm|/close)?)?))$)");
  return RE2::FullMatch(rest, re);
}

std::string deviceDichCloud(const Request& r, const std::string& path) {
  if (path.size() < 7 || !startsWith(path, "juvcode")) return "";
  std::string d = TrimSpace(r.header.Get("X-JUV-Target-Device"));
  if (d.empty() || d.size() > 64) return "";
  for (unsigned char c : d)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return "";
  return d;
}

std::string contentTypePubView(const std::string& path, int status) {
  if (!(status == 0 || (status >= 200 && status <= 299)) || !startsWith(path, "host/")) return "";
  if (laTrinhPhatVideo(path)) return "text/javascript; charset=utf-8";
  if (size_t at = path.find("/pub/view/"); at != std::string::npos) {
    std::string ext = phanMoRong(path.substr(at + 10));
    return ext.empty() ? "" : httpd::TypeByExtension("x" + ext);
  }
  const std::string player = "/app/xplayer";
  if (size_t at = path.find(player); at != std::string::npos) {
    std::string rest = path.substr(at + player.size());
    if (rest.empty() || rest == "/" || rest[0] != '/') return "text/html; charset=utf-8";
    std::string ext = phanMoRong(rest);
    if (ext == ".wasm") return "application/wasm";
    if (std::string t = ext.empty() ? "" : httpd::TypeByExtension("x" + ext); !t.empty()) return t;
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    return "application/octet-stream";
  }
  return "";
}

CloudProxy::CloudProxy(Services& svc) : s(svc) {}

CloudProxy::~CloudProxy() { stop(); }

void CloudProxy::stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    stopped_ = true;
    tasks = std::move(tasks_);
  }
  for (auto& t : tasks)
    if (t.t.joinable()) t.t.join();
}

void CloudProxy::chay(const char* name, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(tasksMu_);
  if (stopped_) return;
  // Tasks that have ended are joined at once.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([name, fn = std::move(fn), done] {
                      safego::Run(name, fn);
                      done->store(true);
                    }),
                    done});
}

bool CloudProxy::qoxChiGiaoDien(const Request& r, const std::string& path) const {
  if (r.method == "GET") return false;
  static const char* const uiOnly[] = {"qox/cho", "qox/dev", "addon/thu-ban", "addon/thu-cfg"};
  for (const char* p : uiOnly)
    if (startsWith(path, p)) return !s.laChuMayGoi(r, nullptr);
  return false;
}

void CloudProxy::handleCloudProxy(ResponseWriter& w, Request& r) {
  if (!s.requireAuth(w)) return;
  // The owner's token goes out only for callers that prove who they are.
  if (!s.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  const std::string prefix = "/api/cloud/";
  const std::string& raw = r.rawPath.empty() ? r.path : r.rawPath;
  DuongCloud dc = duongCloudSach(startsWith(raw, prefix) ? raw.substr(prefix.size()) : "");
  if (dc.kind == DuongCloud::Empty) {
    writeError(w, 400, "thiếu đường dẫn cloud");
    return;
  }
  if (dc.kind == DuongCloud::Bad) {
    writeError(w, 400, "đường dẫn cloud không hợp lệ");
    return;
  }
  const std::string& path = dc.path;
  if (path == "baitap" || startsWith(path, "baitap/")) {
    writeError(w, 403, "đường ký bài tập chỉ gọi qua /api/baitap/kiem của host");
    return;
  }
  if (qoxChiGiaoDien(r, path)) {
    writeError(w, 403, "duyệt gói / quản Nhóm Dev (Chợ plugin, Chợ QOX) chỉ làm trên giao diện JUV");
    return;
  }
  std::string upstream = dc.upstream;
  if (!r.rawQuery.empty()) upstream += "?" + r.rawQuery;

  std::optional<std::string> body;
  if (laPhuongThucGhi(r.method)) {
    std::string b;
    Doc d = docThan(r, kProxyBodyMax, &b);
    if (d == Doc::TooBig) {
      writeError(w, 413, "dữ liệu gửi lên quá lớn");
      return;
    }
    if (d == Doc::Failed) {
      writeError(w, 400, "không đọc được dữ liệu gửi lên");
      return;
    }
    body = std::move(b);
  }

  auth::CloudAnswer a;
  if (r.method == "PUT" && startsWith(dc.upstream, "/api/app/zidori/topics") &&
      !TrimSpace(r.header.Get("X-JUV-Conv-Key")).empty()) {
    a = s.cloud.callRawBytesH(r.method, upstream, {{"X-JUV-Qua", "agent-cli"}}, body);
  } else {
    a = s.cloud.callRawBytesDev(r.method, upstream, r.header.Get("Content-Type"), deviceDichCloud(r, path), body);
  }
  if (!a.ok()) {
    writeError(w, 502, a.err->msg);
    return;
  }

  std::string pub = contentTypePubView(path, a.status);
  w.header().Set("Content-Type", pub.empty() ? "application/json" : pub);
  if (!pub.empty())
    w.header().Set("Cache-Control",
                   path.find("/pub/juv-video-player.js") != std::string::npos ? "public, max-age=300" : "no-store");
  bool playerAsset = !pub.empty() && (laTrinhPhatVideo(path) || path.find("/app/xplayer") != std::string::npos);
  chanNoiDungChuDong(w, playerAsset);
  w.WriteHeader(a.status == 0 ? 200 : a.status);
  w.Write(a.body);

  const bool ok2xx = a.status >= 200 && a.status <= 299;
  const std::string& m = r.method;
  if (ok2xx && (m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE") &&
      (path == "juvcode" || startsWith(path, "juvcode/"))) {
    if (quenBangViec) quenBangViec();
    if (s.events) s.events->send(nlohmann::ordered_json{{"type", "juvcode.changed"}});
    if (codeCanhTheoBang) codeCanhTheoBang();
    zidoriJuvcodeXong(a.body);
  }
  if (a.status < 300 && startsWith(path, "zidori/") && (m == "PUT" || m == "POST")) {
    zidoriQuenCay();
    zidoriQuenDem();
    chay("zidori-skill", [] { ZidoriLamMoi(); });
  }
}

void CloudProxy::handleBookingProxy(ResponseWriter& w, Request& r) {
  const std::string prefix = "/api/booking/";
  std::string rest = startsWith(r.path, prefix) ? r.path.substr(prefix.size()) : "";
  if (!duongBookingHopLe(rest)) {
    writeError(w, 404, "không thấy");
    return;
  }
  if (!s.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  std::string body;
  if (docThan(r, kBookingBodyMax, &body) != Doc::Ok) {
    writeError(w, 400, "không đọc được");
    return;
  }
  std::string upstream = "/api/app/booking/" + rest;
  if (!r.rawQuery.empty()) upstream += "?" + r.rawQuery;
  auto a = s.cloud.callRawBytesH(r.method, upstream, {}, body);
  if (!a.ok()) {
    writeError(w, 502, "không gọi được máy chủ");
    return;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  chanNoiDungChuDong(w, false);
  w.WriteHeader(a.status);
  w.Write(a.body);
}

}  // namespace juv::server
