#include "internal/auth/token.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/config/config.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "platform/platform.h"

namespace juv::auth {

const char* const kEarlyAccessEmail = "";

namespace {

constexpr const char* kClientID = "tbg-xljysrq";
constexpr size_t kTokenAnswerCap = 1024 * 1024;
constexpr size_t kBakGiu = 3;

// Orders saves, logouts and repairs against each other and the reads.
std::shared_mutex mu;

std::mutex hookMu;
std::function<void()> khiDoiToken;
std::function<void(const std::string&)> ghiVetDangXuat;

void chayKhiDoiToken() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(hookMu);
    f = khiDoiToken;
  }
  if (f) safego::Go("auth/KhiDoiToken", f);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status writeAll(int fd, const std::string& data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(fmt::format("write {}: {}", name, std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

// Writes data owner-only to tmp (created anew) and renames it over final;
// the temporary never outlives a failure.
Status ghiQuaTam(const std::string& tmp, const std::string& final, const std::string& data, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0) return Err(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  Status st = fchmod(fd, 0600) == 0 ? Status::Ok() : Err(fmt::format("chmod {}: {}", tmp, std::strerror(errno)));
  if (st.ok()) st = writeAll(fd, data, tmp);
  // Flushed before the rename: a crash must not leave an empty token file.
  if (st.ok() && fsync(fd) != 0) st = Err(fmt::format("sync {}: {}", tmp, std::strerror(errno)));
  if (::close(fd) != 0 && st.ok()) st = Err(fmt::format("close {}: {}", tmp, std::strerror(errno)));
  if (st.ok() && ::rename(tmp.c_str(), final.c_str()) != 0)
    st = Err(fmt::format("rename {} {}: {}", tmp, final, std::strerror(errno)));
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

// A save's temporary: token.json.tmp-<random>.
Status ghiNguyenKhoi(const std::string& path, const std::string& data) {
  for (int attempt = 0;; ++attempt) {
    uint64_t r = 0;
    if (!platform::RandomBytes(&r, sizeof r)) return Err("không lấy được số ngẫu nhiên");
    std::string tmp = fmt::format("{}/token.json.tmp-{}", dirOf(path), r % 10000000000ULL);
    if (::access(tmp.c_str(), F_OK) == 0 && attempt < 10) continue;
    return ghiQuaTam(tmp, path, data, true);
  }
}

enum class Doc { Ok, Absent, Failed };

Doc docFile(const std::string& path, std::string& out, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Doc::Absent;
    err = fmt::format("open {}: {}", path, std::strerror(errno));
    return Doc::Failed;
  }
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fmt::format("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return Doc::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Doc::Ok;
}

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool trungNoiDung(const std::string& file, const std::string& data) {
  std::string got, err;
  return docFile(file, got, err) == Doc::Ok && got == data;
}

KetQua<std::string> getText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return LoiKhac(fmt::format("khóa {} không phải chuỗi", key));
  return it->get<std::string>();
}

std::string base64URLDecode(std::string s, bool* ok) {
  static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  *ok = false;
  if (s.size() % 4 == 1) return "";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : s) {
    size_t v = alpha.find(c);
    if (v == std::string::npos) return "";
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  *ok = true;
  return out;
}

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

KetQua<std::string> randomURL(size_t n) {
  std::string b(n, '\0');
  if (!platform::RandomBytes(b.data(), n)) return LoiKhac("không lấy được số ngẫu nhiên từ hệ thống");
  return base64URL(b);
}

struct ExchangeOut {
  std::optional<RawAnswer> ans;
  std::optional<Loi> transport;
};

ExchangeOut postToken(const nlohmann::ordered_json& body) {
  OutRequest req;
  req.method = "POST";
  req.url = BaseURL() + "/api/app/token";
  req.body = body.dump();
  req.headers.Set("Content-Type", "application/json");
  dongDauChung(req.headers);
  if (!DeviceID().empty()) req.headers.Set("X-Device-Id", DeviceID());
  auto a = sendOnce(req, clientTimeout(Client::Http), kTokenAnswerCap);
  ExchangeOut out;
  if (a.ok()) {
    out.ans = std::move(*a);
  } else {
    out.transport = a.error();
  }
  return out;
}

KetQua<Token> tokenTuTraLoi(const std::string& body, std::string* why) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *why = j.is_discarded() ? "JSON không đọc được" : "không phải JSON object";
    return LoiKhac(*why);
  }
  auto at = getText(j, "access_token"), rt = getText(j, "refresh_token");
  if (!at.ok() || !rt.ok()) {
    *why = at.ok() ? rt.error().msg : at.error().msg;
    return LoiKhac(*why);
  }
  Token t{*at, *rt, {}};
  if (auto u = j.find("user"); u != j.end() && !u->is_null()) {
    auto user = userFromJSON(*u);
    if (!user.ok()) {
      *why = user.error().msg;
      return user.error();
    }
    t.user = *user;
  }
  return t;
}

KetQua<Token> docKetQuaDoi(ExchangeOut out, bool theoState) {
  if (out.transport) {
    if (theoState) return *out.transport;
    return LoiKhac("không gọi được máy chủ đăng nhập: " + out.transport->msg);
  }
  const RawAnswer& a = *out.ans;
  if (theoState && a.status == 404) return ErrChuaCoMa();
  if (a.status == 200) {
    std::string why;
    auto t = tokenTuTraLoi(a.body, &why);
    if (theoState && (!t.ok() || t->AccessToken.empty())) return LoiKhac("phản hồi token không hợp lệ");
    if (!t.ok()) return LoiKhac("phản hồi token không hợp lệ: " + why);
    if (t->AccessToken.empty()) return LoiKhac("máy chủ không trả access_token");
    return t;
  }
  if (auto e = kiemPhanHoiCanCapNhat(a.status, a.body)) return *e;
  return LoiKhac(fmt::format("đổi token thất bại (HTTP {})", a.status));
}

bool coVaiTro(const Token& t, std::initializer_list<const char*> roles) {
  for (const auto& r : t.user.Roles)
    for (const char* want : roles)
      if (r == want) return true;
  return false;
}

}  // namespace

std::string base64URL(const std::string& bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63]};
  } else if (i + 2 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63]};
  }
  return out;
}

nlohmann::ordered_json userJSON(const User& u) {
  nlohmann::ordered_json j{{"id", u.ID}, {"name", u.Name}};
  if (!u.Email.empty()) j["email"] = u.Email;
  if (!u.Roles.empty()) j["roles"] = u.Roles;
  if (!u.Avatar.empty()) j["avatar"] = u.Avatar;
  return j;
}

KetQua<User> userFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return LoiKhac("user không phải JSON object");
  User u;
  for (auto [key, field] : {std::pair{"id", &u.ID}, std::pair{"name", &u.Name}, std::pair{"email", &u.Email},
                            std::pair{"avatar", &u.Avatar}}) {
    auto v = getText(j, key);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  if (auto r = j.find("roles"); r != j.end() && !r->is_null()) {
    if (!r->is_array()) return LoiKhac("khóa roles không phải mảng");
    for (const auto& e : *r) {
      if (!e.is_string()) return LoiKhac("khóa roles có phần tử không phải chuỗi");
      u.Roles.push_back(e.get<std::string>());
    }
  }
  return u;
}

std::string encodeToken(const Token& t) {
  nlohmann::ordered_json j{{"access_token", t.AccessToken}};
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  j["user"] = userJSON(t.user);
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

KetQua<Token> decodeToken(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return LoiKhac(loiJSON(e.what()));
  }
  if (!j.is_object()) return LoiKhac("token.json không phải JSON object");
  std::string why;
  auto t = tokenTuTraLoi(text, &why);
  if (!t.ok()) return LoiKhac(why);
  return t;
}

KetQua<PKCE> NewPKCE() {
  auto v = randomURL(48);
  if (!v.ok()) return v.error();
  auto s = randomURL(24);
  if (!s.ok()) return s.error();
  return PKCE{*v, base64URL(sha256(*v)), *s};
}

std::string AuthorizeURL(const std::string& redirectURI, const PKCE& pkce) {
  std::vector<std::pair<std::string, std::string>> q;
  if (std::string v = PhienBanSach(); !v.empty()) q.emplace_back("app_version", v);
  q.emplace_back("client_id", kClientID);
  q.emplace_back("code_challenge", pkce.Challenge);
  q.emplace_back("code_challenge_method", "S256");
  q.emplace_back("redirect_uri", redirectURI);
  q.emplace_back("response_type", "code");
  q.emplace_back("state", pkce.State);
  std::string out = BaseURL() + "/app/authorize?";
  for (size_t i = 0; i < q.size(); ++i) {
    if (i) out += '&';
    out += queryEscape(q[i].first) + "=" + queryEscape(q[i].second);
  }
  return out;
}

KetQua<Token> Exchange(const std::string& redirectURI, const std::string& code, const PKCE& pkce) {
  nlohmann::ordered_json body{{"grant_type", "authorization_code"},
                              {"client_id", kClientID},
                              {"code", code},
                              {"code_verifier", pkce.Verifier},
                              {"redirect_uri", redirectURI}};
  return docKetQuaDoi(postToken(body), false);
}

KetQua<Token> ExchangeTheoState(const std::string& redirectURI, const PKCE& pkce) {
  nlohmann::ordered_json body{{"grant_type", "authorization_code"},
                              {"client_id", kClientID},
                              {"state", pkce.State},
                              {"code_verifier", pkce.Verifier},
                              {"redirect_uri", redirectURI}};
  return docKetQuaDoi(postToken(body), true);
}

std::optional<Loi> MayChuDangNhapImLang(std::chrono::milliseconds limit) {
  constexpr size_t kProbeCap = 4096;  // only the status matters
  OutRequest req;
  req.url = BaseURL() + "/";
  dongDauChung(req.headers);
  auto a = sendOnce(req, limit, kProbeCap);
  if (a.ok()) return std::nullopt;
  return LoiKhac("không gọi được máy chủ đăng nhập: " + a.error().msg);
}

KetQua<std::string> tokenPath() {
  auto d = config::Dir();
  if (!d.ok()) return LoiKhac(d.error().msg);
  return *d + "/token.json";
}

std::vector<std::string> danhSachBak(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix = baseOf(path) + ".bak-";
  DIR* d = ::opendir(dirOf(path).c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0) out.push_back(dirOf(path) + "/" + name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void ghiBak(const std::string& path, const std::string& data) {
  auto baks = danhSachBak(path);
  if (baks.empty() || !trungNoiDung(baks.back(), data)) {
    // Two saves within one second get a numbered name that still sorts after.
    std::string name = path + ".bak-" + localStamp();
    for (int n = 2; ::access(name.c_str(), F_OK) == 0 && n < 100; ++n)
      name = fmt::format("{}.bak-{}-{:02}", path, localStamp(), n);
    uint64_t r = 0;
    (void)platform::RandomBytes(&r, sizeof r);
    std::string tmp = fmt::format("{}/token.json.tmp-{}", dirOf(path), r % 10000000000ULL);
    if (ghiQuaTam(tmp, name, data, true).ok()) baks = danhSachBak(path);
  }
  while (baks.size() > kBakGiu) {
    ::unlink(baks.front().c_str());
    baks.erase(baks.begin());
  }
}

KetQua<Token> LoadToken() {
  std::string path, data, err;
  Doc d;
  {
    std::shared_lock<std::shared_mutex> l(mu);
    auto p = tokenPath();
    if (!p.ok()) return p.error();
    path = *p;
    d = docFile(path, data, err);
  }
  if (d == Doc::Absent) return ErrNoToken();
  if (d == Doc::Failed) return LoiKhac(err);
  auto t = decodeToken(data);
  if (t.ok()) return t;
  return khoiPhucTuBak(path, t.error());
}

KetQua<Token> khoiPhucTuBak(const std::string& path, const Loi& loiDoc) {
  bool doi = false;
  KetQua<Token> out = loiDoc;
  {
    std::unique_lock<std::shared_mutex> l(mu);
    std::string data, err;
    if (docFile(path, data, err) == Doc::Ok) {
      if (auto t = decodeToken(data); t.ok()) return t;
    }
    auto baks = danhSachBak(path);
    std::time_t now = std::time(nullptr);
    bool found = false;
    for (auto it = baks.rbegin(); it != baks.rend() && !found; ++it) {
      std::string bytes;
      if (docFile(*it, bytes, err) != Doc::Ok) continue;
      auto t = decodeToken(bytes);
      if (!t.ok() || t->AccessToken.empty()) continue;
      if (HetHanCucBo(t->AccessToken, now).het) continue;
      found = true;
      doi = ghiQuaTam(path + ".tmp-khoiphuc", path, bytes, false).ok();
      logx::Printf("[auth] token.json hỏng ({}) ⇒ KHÔI PHỤC từ {}", loiDoc.msg, baseOf(*it));
      out = *t;
    }
    if (!found)
      logx::Printf("[auth] token.json hỏng ({}), không có .bak dùng được ⇒ coi như chưa đăng nhập", loiDoc.msg);
  }
  if (doi) chayKhiDoiToken();
  return out;
}

TrangThai SaveToken(const Token& t) {
  {
    std::unique_lock<std::shared_mutex> l(mu);
    auto p = tokenPath();
    if (!p.ok()) return p.error();
    std::string data = encodeToken(t);
    Status st = ghiNguyenKhoi(*p, data);
    if (!st.ok()) return LoiKhac(st.error().msg);
    ghiBak(*p, data);
  }
  chayKhiDoiToken();
  return OkTT();
}

TrangThai ClearToken(const std::string& nguon) {
  {
    std::unique_lock<std::shared_mutex> l(mu);
    auto p = tokenPath();
    if (!p.ok()) return p.error();
    std::string data, err;
    Doc d = docFile(*p, data, err);
    if (d == Doc::Absent) return OkTT();
    if (d == Doc::Ok) ghiBak(*p, data);
    if (::unlink(p->c_str()) != 0 && errno != ENOENT)
      return LoiKhac(fmt::format("remove {}: {}", *p, std::strerror(errno)));
    logx::Printf("[auth] ĐĂNG XUẤT: nguồn={} (token cũ chép sang {}.bak-*)", nguon, "token.json");
    std::function<void(const std::string&)> vet;
    {
      std::lock_guard<std::mutex> hl(hookMu);
      vet = ghiVetDangXuat;
    }
    if (vet) vet(nguon);
  }
  chayKhiDoiToken();
  return OkTT();
}

HetHan HetHanCucBo(const std::string& accessToken, std::time_t now) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = accessToken.find('.', start);
    parts.push_back(accessToken.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return {};
  std::string mid = parts[1];
  while (!mid.empty() && mid.back() == '=') mid.pop_back();
  bool ok = false;
  std::string payload = base64URLDecode(mid, &ok);
  if (!ok) return {};
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return {};
  auto exp = j.find("exp");
  if (exp == j.end() || !exp->is_number()) return {};
  double e = exp->get<double>();
  if (e == 0) return {};
  return {static_cast<double>(now) >= static_cast<double>(static_cast<long long>(e)), true};
}

void SetKhiDoiToken(std::function<void()> f) {
  std::lock_guard<std::mutex> l(hookMu);
  khiDoiToken = std::move(f);
}

void SetGhiVetDangXuat(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> l(hookMu);
  ghiVetDangXuat = std::move(f);
}

bool LaAdmin() {
  auto t = LoadToken();
  return t.ok() && coVaiTro(*t, {"admin", "admin_full"});
}

bool DuocRozu() {
  auto t = LoadToken();
  return t.ok() && coVaiTro(*t, {"admin", "admin_full", "rozu_thu"});
}

bool DuocHua() {
  auto t = LoadToken();
  return t.ok() && coVaiTro(*t, {"admin", "admin_full", "hua_thu"});
}

bool DuocVTEmuCanary() {
  auto t = LoadToken();
  if (!t.ok()) return false;
  if (coVaiTro(*t, {"admin", "admin_full"})) return true;
  std::string want = kEarlyAccessEmail, got = t->user.Email;
  auto low = [](std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return !low(want).empty() && low(want) == low(got);
}

}  // namespace juv::auth
