#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/auth/artifact.h"
#include "internal/auth/baseurl.h"
#include "internal/base/text.h"
#include "internal/installkit/agentcli.h"
#include "internal/installkit/ghim_noi.h"

namespace juv::installkit {

namespace {

std::mutex nghiMu;
std::function<void(std::chrono::milliseconds)> nghiTai;

}  // namespace

std::mutex& muCai() {
  static std::mutex m;
  return m;
}

XoaKhiRa::~XoaKhiRa() {
  if (path.empty()) return;
  std::error_code ec;
  if (folder)
    std::filesystem::remove_all(path, ec);
  else
    std::filesystem::remove(path, ec);
}

std::string catKhoang(std::string_view s) { return TrimSpace(s); }

std::string tmpThuMuc() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The table is "name=sha256,…", given when the program is built: a release
// build names the published digests, the test tree those of its fixtures.
std::string ghimSHA(std::string_view archive) {
  std::string_view pins = JUV_AGENT_PINS;
  while (!pins.empty()) {
    size_t comma = pins.find(',');
    std::string_view item = pins.substr(0, comma);
    if (size_t eq = item.find('='); eq != std::string_view::npos && TrimSpace(item.substr(0, eq)) == archive)
      return ToLower(TrimSpace(item.substr(eq + 1)));
    if (comma == std::string_view::npos) break;
    pins.remove_prefix(comma + 1);
  }
  return "";
}

std::string codeHostBase() {
  const char* v = std::getenv("JUV_CODE_HOST_URL");
  std::string b = v && *v ? TrimSpace(v) : auth::BaseURL();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

void datNghiTai(std::function<void(std::chrono::milliseconds)> nghi) {
  std::lock_guard<std::mutex> l(nghiMu);
  nghiTai = std::move(nghi);
}

Result<std::string> taiGhimVaoTep(const std::string& rel, std::string_view archive, const std::string& pin,
                                  const std::string& prefix, const std::string& ext, const Progress& progress,
                                  const char* dlFmt) {
  const Progress& prog = progress ? progress : Progress(noop);
  auth::TaiTuyChon opt;
  opt.base = codeHostBase();
  {
    std::lock_guard<std::mutex> l(nghiMu);
    opt.nghi = nghiTai;
  }
  int lastPct = -1;
  auto onBytes = [&](int64_t got, int64_t total) {
    if (total <= 0) return;
    int pct = kTaiLo + static_cast<int>((kTaiHi - kTaiLo) * std::min<int64_t>(got, total) / total);
    if (pct == lastPct) return;
    lastPct = pct;
    prog(pct, fmt::format("Đang tải {}…", archive));
  };
  // Public release downloads carry no token of the owner.
  std::string got;
  auto body = auth::TaiArtifactKiemSha("", rel, pin, onBytes, opt, &got);
  if (!body.ok()) {
    if (!got.empty() && ToLower(got) != ToLower(pin))
      return Err(fmt::format("SHA {} không khớp (got {} want {})", archive, got, pin));
    return Err(fmt::format(fmt::runtime(dlFmt), archive, body.error().msg));
  }
  prog(82, "Đang kiểm SHA…");
  std::string tmpl = tmpThuMuc() + "/" + prefix + "XXXXXX" + ext;
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) return Err(fmt::format("tạo tệp tạm: {}", std::strerror(errno)));
  XoaKhiRa xoa{tmpl};
  const std::string& data = *body;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Err(fmt::format("ghi {}: {}", tmpl, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(fmt::format("ghi {}: {}", tmpl, std::strerror(errno)));
  // What was written is what was checked: read it back through the file.
  auto sum = fileSHA256(tmpl);
  if (!sum.ok()) return sum.error();
  if (ToLower(*sum) != ToLower(pin)) return Err(fmt::format("SHA {} không khớp (got {} want {})", archive, *sum, pin));
  xoa.path.clear();
  return tmpl;
}

}  // namespace juv::installkit
