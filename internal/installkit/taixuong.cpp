#include "internal/installkit/taixuong.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/artifactsign/artifactsign.h"
#include "internal/httpc/httpc.h"
#include "platform/platform.h"

namespace juv::installkit {

namespace {

namespace fs = std::filesystem;
constexpr long kChuyenTai = 10;
constexpr size_t kManhTai = 256 * 1024;

std::string catTai(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1);
}

// The lexically cleaned form of an absolute path ("." and ".." resolved).
std::string lamSachTuyetDoi(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& e : parts) out += "/" + e;
  return out.empty() ? "/" : out;
}

// A temporary file beside target that removes itself unless kept.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status open(const std::string& dir) {
    std::string t = dir + "/" + std::string(kTamTien) + "XXXXXX";
    fd_ = ::mkstemp(t.data());
    if (fd_ < 0) return Err(fmt::format("tạo tệp tạm trong {}: {}", dir, std::strerror(errno)));
    path_ = t;
    return Status::Ok();
  }
  bool opened() const { return fd_ >= 0; }
  Status write(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Err(std::strerror(errno));
      d.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Err(std::strerror(errno));
    return Status::Ok();
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

TaiXuongKQ hongTai(int status, std::string err) {
  TaiXuongKQ k;
  k.status = status;
  k.err = std::move(err);
  return k;
}

}  // namespace

std::optional<UrlParts> tachUrl(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  UrlParts u;
  u.scheme = scheme;
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    std::string auth = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
    // The port is not part of the host.
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      if (close == std::string::npos) return std::nullopt;
      u.host = auth.substr(0, close + 1);
    } else {
      u.host = auth.substr(0, auth.find(':'));
    }
    for (char c : u.host)
      if (static_cast<unsigned char>(c) < 0x21) return std::nullopt;
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  u.path = rest.substr(0, rest.find_first_of("?#"));
  return u;
}

std::string taiXuongTenAnToan(const std::string& url, const std::string& wished, int64_t nowSeconds) {
  std::string name = catTai(wished);
  if (name.empty()) {
    std::string path;
    if (auto u = tachUrl(url)) path = u->path;
    if (path.empty()) {
      name = ".";
    } else {
      size_t last = path.find_last_not_of('/');
      if (last == std::string::npos) {
        name = "/";
      } else {
        path.resize(last + 1);
        name = path.substr(path.find_last_of('/') + 1);
      }
    }
  }
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string clean = lamSachTuyetDoi("/" + name);
  std::string base = clean.substr(clean.find_last_of('/') + 1);
  if (base.empty() || base == "." || base == "/") return fmt::format("tep-{}", nowSeconds);
  return base;
}

Result<std::string> taiXuongThuMuc() {
  auto cfg = platform::UserConfigDir();
  if (!cfg.ok()) return cfg.error();
  const std::string dir = *cfg + "/juv/downloads";
  std::error_code ec;
  fs::path cur;
  for (const auto& part : fs::path(dir)) {
    cur /= part;
    if (fs::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Err(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno)));
  }
  return dir;
}

TaiXuongKQ taiXuongVe(const DaHuy& huy, const std::string& url, const std::string& expected, const std::string& target,
                      const KiemThem& extra) {
  if (!tachUrl(url)) return hongTai(400, "địa chỉ không đọc được: " + url);
  const std::string dir = fs::path(target).parent_path().string();
  TempFile tmp;
  artifactsign::Sha256 hash;
  int64_t count = 0;
  std::optional<TaiXuongKQ> early;  // a failure found while the body streams

  httpc::Request q;
  q.url = url;
  q.timeout = kTaiXuongHan;
  q.maxRedirects = kChuyenTai;
  q.answerOnceStarted = true;
  q.chunkSize = kManhTai;
  auto open = [&](const httpc::Response& head) {
    if (head.status > 299) {
      early = hongTai(head.status, fmt::format("nơi phát trả mã {} {}", head.status, head.reason));
      return false;
    }
    if (auto st = tmp.open(dir); !st.ok()) {
      early = hongTai(500, st.error().msg);
      return false;
    }
    return true;
  };
  q.onChunk = [&](const httpc::Response& head, std::string_view piece) {
    if (!tmp.opened() && !open(head)) return false;
    // One byte past the limit is enough to know it is too large.
    if (count + static_cast<int64_t>(piece.size()) > kTaiXuongTran + 1)
      piece = piece.substr(0, static_cast<size_t>(kTaiXuongTran + 1 - count));
    if (auto st = tmp.write(piece); !st.ok()) {
      early = hongTai(502, "đứt giữa đường: " + st.error().msg);
      return false;
    }
    hash.Update(piece);
    count += static_cast<int64_t>(piece.size());
    if (count > kTaiXuongTran) {
      early = hongTai(413, "tệp vượt trần 4 GB");
      return false;
    }
    return true;
  };
  if (huy) q.keepGoing = [&huy] { return !huy(); };

  auto a = httpc::Perform(q);
  if (early) return *early;
  if (!a.ok()) return hongTai(502, "không tải được: " + a.error().msg);
  if (!tmp.opened() && !open(*a)) return *early;
  if (a->cut) return hongTai(502, "đứt giữa đường: " + a->cut->msg);
  if (auto st = tmp.close(); !st.ok()) return hongTai(502, "đứt giữa đường: " + st.error().msg);

  TaiXuongKQ k;
  k.bytes = count;
  k.sha256 = hash.Hex();
  if (!expected.empty() && expected != k.sha256)
    return hongTai(400, "DẤU KHÔNG KHỚP nên đã xoá tệp — cần " + expected + ", tải về lại ra " + k.sha256);
  if (extra) {
    auto [status, err] = extra(tmp.path());
    if (status != 0 || !err.empty()) return hongTai(status != 0 ? status : 400, err);
  }
  if (::rename(tmp.path().c_str(), target.c_str()) != 0)
    return hongTai(500, fmt::format("đổi tên: {}", std::strerror(errno)));
  tmp.keep();
  ::chmod(target.c_str(), 0644);
  return k;
}

}  // namespace juv::installkit
