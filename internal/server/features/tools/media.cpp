#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/installkit/taixuong.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/tools/tools.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kThuChay{60};
constexpr const char* kOS = "linux";
constexpr const char* kArch = "amd64";
constexpr const char* kFfmpegPath = "/download/linux/amd64/1789931100_9.0.2/";
constexpr const char* kYtdlpPath = "/yt-dlp/yt-dlp/releases/download/2026.12.06/";

// The build's pins: "name=sha256,…" of the files of this platform. A file
// without one is never fetched.
std::string pinCua(const std::string& name) {
  std::string_view pins = JUV_MEDIA_PINS;
  while (!pins.empty()) {
    size_t comma = pins.find(',');
    std::string_view item = pins.substr(0, comma);
    if (size_t eq = item.find('='); eq != std::string_view::npos && item.substr(0, eq) == name)
      return std::string(item.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    pins.remove_prefix(comma + 1);
  }
  return "";
}

// Mirror hosts of a setting: comma-separated base addresses.
std::vector<std::string> hosts(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  std::string all = v ? v : fallback;
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find(',', i);
    if (j == std::string::npos) j = all.size();
    std::string h = TrimSpace(all.substr(i, j - i));
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty()) out.push_back(h);
    i = j + 1;
  }
  return out;
}

std::string tenCuoi(const std::string& url) { return url.substr(url.find_last_of('/') + 1); }

Result<std::string> thuMucTool(const std::string& name) {
  auto cfg = platform::UserConfigDir();
  if (!cfg.ok()) return cfg.error();
  return *cfg + "/juv/tools/" + name;
}

// Each mirror in turn; the notes of the failures.
std::string taiTuGuong(const std::vector<std::string>& urls, const std::string& sha, const std::string& target) {
  std::vector<std::string> notes;
  for (const auto& u : urls) {
    auto k = installkit::taiXuongVe({}, u, sha, target);
    if (k.ok()) return "";
    notes.push_back(u + ": " + k.err);
  }
  std::string all;
  for (const auto& n : notes) all += (all.empty() ? "" : " · ") + n;
  return "tải không được — " + all;
}

// Removes the staging folder on every way out unless it was moved.
struct XoaThuMuc {
  std::string path;
  ~XoaThuMuc() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::vector<FfTep> ffmpegNguon() {
  std::vector<FfTep> out;
  const auto base = hosts("JUV_FFMPEG_HOSTS", "");
  for (const char* name : {"ffmpeg.zip", "ffprobe.zip"}) {
    FfTep f;
    f.SHA256 = pinCua(name);
    for (const auto& h : base) f.URLs.push_back(h + kFfmpegPath + name);
    if (f.SHA256.empty() || f.URLs.empty()) return {};
    out.push_back(std::move(f));
  }
  return out;
}

FfTep videodlNguon() {
  FfTep f;
  f.SHA256 = pinCua("yt-dlp_linux");
  if (f.SHA256.empty()) return f;
  for (const auto& h : hosts("JUV_YTDLP_HOSTS", "https://github.com"))
    f.URLs.push_back(h + kYtdlpPath + "yt-dlp_linux");
  return f;
}

std::optional<std::string> ffprobeCanh(const std::string& ffmpeg) {
  const fs::path p(ffmpeg);
  const std::string cand = (p.parent_path() / ("ffprobe" + p.extension().string())).string();
  if (toolsDuongChay(cand)) return cand;
  return timLenh("", "ffprobe");
}

Status ffGiaiNen(const std::string& zip, const std::string& folder) {
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_filename(a, zip.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "không mở được";
    archive_read_free(a);
    return Err(why);
  }
  Status out;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    if ((name != "ffmpeg" && name != "ffprobe") || archive_entry_filetype(e) != AE_IFREG) continue;
    const std::string target = folder + "/" + name;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) {
      out = Err(fmt::format("tạo {}: {}", target, std::strerror(errno)));
      break;
    }
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      if (::write(fd, buf, static_cast<size_t>(n)) != n) break;
    ::fchmod(fd, 0755);
    if (n != 0 || ::close(fd) != 0) {
      if (n != 0) ::close(fd);
      out = Err(fmt::format("ghi {}", target));
      break;
    }
  }
  archive_read_free(a);
  return out;
}

Tools::MediaKQ Tools::mediaCai(const std::vector<FfTep>& files) {
  std::lock_guard<std::mutex> l(mediaKhoa_);
  MediaKQ k;
  if (auto ff = timLenh("media", "ffmpeg")) {
    if (auto probe = ffprobeCanh(*ff)) {
      k.ffmpeg = *ff;
      k.ffprobe = *probe;
      auto reg = toolsDuongDangKy();
      if (auto it = reg.find("media"); it != reg.end() && it->second == *ff) return k;
      if (auto st = ghiDuong("media", *ff); !st.ok()) k.err = st.error().msg;
      return k;
    }
  }
  if (files.empty()) {
    k.err = fmt::format(
        "chưa có bản ffmpeg dựng sẵn cho {}/{} — cài tay rồi đăng ký đường: juv api POST /api/tools/duong "
        "'{{\"ma\":\"media\",\"duong\":\"<đường tới ffmpeg>\"}}'",
        kOS, kArch);
    return k;
  }
  auto dir = thuMucTool("ffmpeg");
  if (!dir.ok()) {
    k.err = dir.error().msg;
    return k;
  }
  const std::string stage = *dir + ".dang-cai";
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  if (ec) {
    k.err = ec.message();
    return k;
  }
  XoaThuMuc xoa{stage};
  for (const auto& f : files) {
    const std::string name = tenCuoi(f.URLs.front());
    const std::string goi = stage + "/.goi-" + name;
    if (std::string err = taiTuGuong(f.URLs, f.SHA256, goi); !err.empty()) {
      k.err = err;
      return k;
    }
    if (auto st = ffGiaiNen(goi, stage); !st.ok()) {
      k.err = "giải nén " + name + ": " + st.error().msg;
      return k;
    }
    fs::remove(goi, ec);
  }
  for (const char* p : {"ffmpeg", "ffprobe"}) {
    if (!toolsDuongChay(stage + "/" + p)) {
      k.err = std::string("gói tải về không có ") + p;
      return k;
    }
  }
  execx::ChayOpts o;
  o.limit = kThuChay;
  auto run = execx::ChayVoi(stage + "/ffmpeg", {"-version"}, o);
  if (!run.status.ok()) {
    k.err = "ffmpeg tải về không chạy được trên máy này: " + run.status.error().msg + " " + TrimSpace(run.out);
    return k;
  }
  fs::remove_all(*dir, ec);
  if (::rename(stage.c_str(), dir->c_str()) != 0) {
    k.err = fmt::format("đổi tên {}: {}", stage, std::strerror(errno));
    return k;
  }
  xoa.path.clear();
  k.ffmpeg = *dir + "/ffmpeg";
  k.ffprobe = *dir + "/ffprobe";
  k.daTai = true;
  if (auto st = ghiDuong("media", k.ffmpeg); !st.ok()) k.err = st.error().msg;
  return k;
}

Tools::VideodlKQ Tools::videodlCai(const std::vector<std::string>& mirrors, const std::string& sha256) {
  std::lock_guard<std::mutex> l(videodlKhoa_);
  VideodlKQ k;
  if (auto y = timLenh("videodl", "yt-dlp")) {
    k.ytdlp = *y;
    auto reg = toolsDuongDangKy();
    if (auto it = reg.find("videodl"); it != reg.end() && it->second == *y) return k;
    if (auto st = ghiDuong("videodl", *y); !st.ok()) k.err = st.error().msg;
    return k;
  }
  if (mirrors.empty() || sha256.empty()) {
    k.err = fmt::format(
        "chưa có bản yt-dlp dựng sẵn cho {}/{} — cài tay rồi đăng ký đường: juv api POST /api/tools/duong "
        "'{{\"ma\":\"videodl\",\"duong\":\"<đường tới yt-dlp>\"}}'",
        kOS, kArch);
    return k;
  }
  auto dir = thuMucTool("videodl");
  if (!dir.ok()) {
    k.err = dir.error().msg;
    return k;
  }
  const std::string stage = *dir + ".dang-cai";
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  if (ec) {
    k.err = ec.message();
    return k;
  }
  XoaThuMuc xoa{stage};
  const std::string target = stage + "/yt-dlp";
  if (std::string err = taiTuGuong(mirrors, sha256, target); !err.empty()) {
    k.err = err;
    return k;
  }
  if (!toolsDuongChay(target)) {
    k.err = "tệp tải về không có quyền chạy: yt-dlp";
    return k;
  }
  ::chmod(target.c_str(), 0755);
  execx::ChayOpts o;
  o.limit = kThuChay;
  auto run = execx::ChayVoi(target, {"--version"}, o);
  if (!run.status.ok()) {
    k.err = "yt-dlp tải về không chạy được trên máy này: " + run.status.error().msg + " " + TrimSpace(run.out);
    return k;
  }
  fs::remove_all(*dir, ec);
  if (::rename(stage.c_str(), dir->c_str()) != 0) {
    k.err = fmt::format("đổi tên {}: {}", stage, std::strerror(errno));
    return k;
  }
  xoa.path.clear();
  k.ytdlp = *dir + "/yt-dlp";
  k.daTai = true;
  if (auto st = ghiDuong("videodl", k.ytdlp); !st.ok()) k.err = st.error().msg;
  return k;
}

void Tools::handleMediaCai(ResponseWriter& w, Request& r) {
  if (!s_.nguoiGoiCoChungMinh(r)) return writeError(w, 403, "nguồn gọi không được phép");
  if (!choVao(w, r)) return;
  auto k = mediaCai(ffmpegNguon());
  if (!k.err.empty()) return writeError(w, 502, k.err);
  // Members in name order, as the installers' replies have always come.
  writeJSON(
      w, 200,
      nlohmann::json{{"ok", true}, {"ma", "media"}, {"ffmpeg", k.ffmpeg}, {"ffprobe", k.ffprobe}, {"da_tai", k.daTai}});
}

void Tools::handleVideodlCai(ResponseWriter& w, Request& r) {
  if (!s_.nguoiGoiCoChungMinh(r)) return writeError(w, 403, "nguồn gọi không được phép");
  if (!choVao(w, r)) return;
  FfTep f = videodlNguon();
  auto k = videodlCai(f.URLs, f.SHA256);
  if (!k.err.empty()) return writeError(w, 502, k.err);
  writeJSON(
      w, 200,
      nlohmann::json{{"ok", true}, {"ma", "videodl"}, {"san_sang", true}, {"yt_dlp", k.ytdlp}, {"da_tai", k.daTai}});
}

}  // namespace juv::server
