#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/installkit/agentcli.h"
#include "internal/installkit/ghim_noi.h"
#include "internal/installkit/node.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::installkit {

namespace {

namespace fs = std::filesystem;
constexpr int64_t kPiToiThieu = 1000000;
constexpr std::chrono::minutes kThemeNghi{30};
const char* const kPiSidecarDirs[] = {"theme", "export-html"};

std::mutex themeBuMu;
std::chrono::steady_clock::time_point themeBuLuc{};  // zero: no attempt pending

std::string docHet(const std::string& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string thuMucCua(const std::string& pi) {
  auto at = pi.find_last_of('/');
  return at == std::string::npos ? "." : pi.substr(0, at);
}

// Copies a tree, folders 0755, files with copyFile, paths kept relative.
Status chepCay(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", to.string(), ec.message()));
  ::chmod(to.c_str(), 0755);
  std::vector<fs::directory_entry> items;
  for (const auto& e : fs::directory_iterator(from, ec)) items.push_back(e);
  if (ec) return Err(fmt::format("đọc {}: {}", from.string(), ec.message()));
  for (const auto& e : items) {
    const fs::path dst = to / e.path().filename();
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      if (auto st = chepCay(e.path(), dst); !st.ok()) return st;
    } else if (e.is_regular_file(ec)) {
      if (auto st = copyFile(e.path().string(), dst.string()); !st.ok()) return st;
    }
  }
  return Status::Ok();
}

// The first file named name larger than min, lexical order, depth first.
std::string timPi(const fs::path& dir, int64_t min) {
  std::error_code ec;
  std::vector<fs::directory_entry> items;
  for (const auto& e : fs::directory_iterator(dir, ec)) items.push_back(e);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : items) {
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      if (std::string f = timPi(e.path(), min); !f.empty()) return f;
    } else if (e.path().filename() == "pi" && e.is_regular_file(ec) && static_cast<int64_t>(e.file_size(ec)) > min) {
      return e.path().string();
    }
  }
  return "";
}

Status ensurePiPhotonLocked(const std::string& pi, const Progress& progress) {
  const Progress& prog = progress ? progress : Progress(noop);
  if (TrimSpace(pi).empty()) return Status::Ok();
  if (!PiPhotonReady(pi)) {
    prog(5, "Bù photon_rs_bg.wasm + theme cạnh pi…");
    return buPiPhotonFromRelease(thuMucCua(pi), prog);
  }
  if (!PiThemeReady(pi)) {
    bool due = false;
    {
      std::lock_guard<std::mutex> l(themeBuMu);
      auto now = std::chrono::steady_clock::now();
      if (themeBuLuc == std::chrono::steady_clock::time_point{} || now - themeBuLuc >= kThemeNghi) {
        themeBuLuc = now;
        due = true;
      }
    }
    if (due) {
      prog(5, "Bù theme/ cạnh pi…");
      if (auto st = buPiPhotonFromRelease(thuMucCua(pi), prog); !st.ok()) {
        logx::Printf("pi: chưa bù được theme/ cạnh {} (pi vẫn chạy, theme tuỳ chỉnh sẽ lùi về theme hệ thống): {}", pi,
                     st.error().msg);
      } else {
        std::lock_guard<std::mutex> l(themeBuMu);
        themeBuLuc = {};
      }
    }
  }
  return Status::Ok();
}

}  // namespace

const std::string_view licensePiMIT =
    "MIT License\n"
    "\n"
    "Copyright (c) 2025 pi's authors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

std::function<Result<std::string>(const Progress&)> downloadExtractPiFn = downloadExtractPi;

void quenLanBuTheme() {
  std::lock_guard<std::mutex> l(themeBuMu);
  themeBuLuc = {};
}

std::string PiBinPath() { return OpencodeBinDir() + "/pi"; }

std::pair<std::string, bool> PiReady() {
  const std::string p = PiBinPath();
  return {p, fsx::CoFile(p) && chayThuBin(p, "--help")};
}

std::string PiPhotonWasmPath(const std::string& pi) {
  if (TrimSpace(pi).empty()) return "";
  return thuMucCua(pi) + "/photon_rs_bg.wasm";
}

bool PiPhotonReady(const std::string& pi) {
  const std::string p = PiPhotonWasmPath(pi);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool PiThemeReady(const std::string& pi) {
  const std::string d = thuMucCua(pi);
  struct stat st {};
  return ::stat((d + "/theme/dark.json").c_str(), &st) == 0 && ::stat((d + "/theme/light.json").c_str(), &st) == 0;
}

Status EnsurePiPhoton(const std::string& pi) {
  std::lock_guard<std::mutex> l(muCai());
  return ensurePiPhotonLocked(pi, noop);
}

Status WritePiLicenseBeside(const std::string& pi) {
  const std::string dir = TrimSpace(pi).empty() ? OpencodeBinDir() : thuMucCua(pi);
  const std::string p = dir + "/LICENSE-pi.txt";
  bool ok = false;
  if (std::string have = docHet(p, ok); ok && have == licensePiMIT) return Status::Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  return fsx::GhiChac(p, licensePiMIT, 0644);
}

std::string findPiBinary(const std::string& folder) { return timPi(folder, kPiToiThieu); }

Status copyPiSidecars(const std::string& unpacked, const std::string& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", target, ec.message()));
  ::chmod(target.c_str(), 0755);
  const std::string wasm = findNamedFile(unpacked, "photon_rs_bg.wasm");
  if (wasm.empty()) return Err("archive thiếu photon_rs_bg.wasm");
  if (auto st = copyFile(wasm, target + "/photon_rs_bg.wasm"); !st.ok()) return st;
  for (const char* d : kPiSidecarDirs) {
    const fs::path src = fs::path(unpacked) / d;
    if (!fs::is_directory(src, ec) || fs::is_symlink(src, ec)) continue;
    fs::remove_all(fs::path(target) / d, ec);
    if (auto st = chepCay(src, fs::path(target) / d); !st.ok())
      return Err(fmt::format("chép {}/: {}", d, st.error().msg));
  }
  std::vector<fs::directory_entry> top;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) top.push_back(e);
  for (const auto& e : top) {
    const std::string name = e.path().filename().string();
    if (name == "photon_rs_bg.wasm" || ToLower(name).rfind("photon", 0) != 0 || e.is_symlink(ec)) continue;
    Status st = e.is_directory(ec) ? chepCay(e.path(), fs::path(target) / name)
                                   : copyFile(e.path().string(), target + "/" + name);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

Result<std::string> downloadExtractPi(const Progress& progress) {
  const Progress& prog = progress ? progress : Progress(noop);
  const std::string pin = ghimSHA(kPiArchive);
  if (pin.empty()) return Err(fmt::format("không có SHA ghim cho {}", kPiArchive));
  prog(3, fmt::format("Đang tải pi {}…", kPiGhim));
  auto tmp = taiGhimVaoTep(fmt::format("/earendil-works/pi/releases/download/{}/{}", kPiGhim, kPiArchive), kPiArchive,
                           pin, "pi-dl-", ".tar.gz", prog, "tải {}: {}");
  if (!tmp.ok()) return tmp.error();
  XoaKhiRa xoaTep{*tmp};
  prog(88, "Đang giải nén…");
  std::string dir = tmpThuMuc() + "/pi-extract-XXXXXX";
  if (!::mkdtemp(dir.data())) return Err(fmt::format("tạo thư mục tạm: {}", std::strerror(errno)));
  XoaKhiRa xoaThuMuc{dir, true};
  if (auto st = extractTarGzFlat(*tmp, dir); !st.ok()) return Err("giải nén pi: " + st.error().msg);
  xoaThuMuc.path.clear();
  return dir;
}

Status buPiPhotonFromRelease(const std::string& target, const Progress& progress) {
  auto dir = downloadExtractPiFn(progress);
  if (!dir.ok()) return dir.error();
  XoaKhiRa xoa{*dir, true};
  return copyPiSidecars(*dir, target);
}

Result<std::string> caiPi(const Progress& progress, bool force) {
  std::lock_guard<std::mutex> l(muCai());
  const Progress& prog = progress ? progress : Progress(noop);
  if (!force) {
    if (auto [p, ok] = PiReady(); ok) {
      (void)WritePiLicenseBeside(p);
      if (auto st = ensurePiPhotonLocked(p, prog); !st.ok()) return Err("bù photon wasm: " + st.error().msg);
      prog(100, "pi đã có sẵn");
      return p;
    }
  }
  const std::string dir = OpencodeBinDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  auto unpacked = downloadExtractPiFn(prog);
  if (!unpacked.ok()) return unpacked.error();
  XoaKhiRa xoa{*unpacked, true};
  const std::string found = findPiBinary(*unpacked);
  if (found.empty()) return Err("không thấy binary pi trong archive");
  // A program being replaced is never seen cut or half written: the copy
  // goes to a sibling first and takes the name in one rename.
  const std::string bin = PiBinPath();
  std::string tmp = dir + "/.pi-new-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Err(fmt::format("tạo tệp tạm: {}", std::strerror(errno)));
  ::close(fd);
  XoaKhiRa xoaTmp{tmp};
  if (auto st = copyFile(found, tmp); !st.ok()) return st.error();
  ::chmod(tmp.c_str(), 0755);
  if (::rename(tmp.c_str(), bin.c_str()) != 0) return Err(fmt::format("đặt {}: {}", bin, std::strerror(errno)));
  xoaTmp.path.clear();
  if (auto st = copyPiSidecars(*unpacked, dir); !st.ok()) return Err("chép photon sidecar: " + st.error().msg);
  if (auto st = WritePiLicenseBeside(bin); !st.ok()) return Err("ghi LICENSE-pi.txt: " + st.error().msg);
  prog(100, fmt::format("Cài pi {} xong", kPiGhim));
  return bin;
}

std::string PiBin() {
  auto file = [](const std::string& p) { return !p.empty() && fsx::CoFile(p); };
  if (const char* v = std::getenv("JUV_PI_BIN"); v && file(TrimSpace(v))) return TrimSpace(v);
  if (std::string own = juvDir() + "/bin/pi"; file(own)) return own;
  if (auto p = execx::TimLenh("pi"); p.ok() && file(*p)) return *p;
  if (auto home = platform::HomeDir(); home && !home->empty())
    for (const char* rel : {"/.local/bin/pi", "/pi-dotA/pi", "/.pi/bin/pi"})
      if (file(*home + rel)) return *home + rel;
  return "";
}

}  // namespace juv::installkit
