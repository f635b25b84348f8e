#include "internal/xv/script.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "internal/config/config.h"
#include "internal/httpd/fileserver.h"

namespace juv::xv {

namespace nhung {
extern const ::juv::httpd::EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedCount;
}  // namespace nhung

namespace {

std::mutex g_mu;
std::function<Result<std::string>()> g_thuMucGoc;

Result<std::string> MacDinh() {
  auto dir = config::Dir();
  if (!dir) return dir.error();
  return *dir + "/xv";
}

}  // namespace

std::string_view XvJS() {
  for (size_t i = 0; i < nhung::kEmbeddedCount; ++i) {
    if (std::string_view(nhung::kEmbeddedFiles[i].path) == "xv.cjs") {
      return {reinterpret_cast<const char*>(nhung::kEmbeddedFiles[i].data), nhung::kEmbeddedFiles[i].size};
    }
  }
  return {};
}

std::string ShaJS() {
  static const std::string name = [] {
    std::string_view js = XvJS();
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 6; ++i) {
      s += hex[d[i] >> 4];
      s += hex[d[i] & 15];
    }
    return s;
  }();
  return name;
}

void DatThuMucGoc(std::function<Result<std::string>()> fn) {
  std::lock_guard lk(g_mu);
  g_thuMucGoc = std::move(fn);
}

Result<std::string> ThuMucGoc() {
  std::function<Result<std::string>()> fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_thuMucGoc;
  }
  return fn ? fn() : MacDinh();
}

Result<std::string> BungRa() {
  auto root = ThuMucGoc();
  if (!root) return root.error();
  std::string dir = *root + "/" + ShaJS();
  // Owner-only folders, made only when missing.
  mkdir(root->c_str(), 0700);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err("mkdir " + dir + ": " + std::strerror(errno));
  }
  std::string file = dir + "/xv.cjs";
  std::string_view js = XvJS();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (have == js) return file;
    }
  }
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(js.data(), static_cast<std::streamsize>(js.size()));
    if (!out.flush()) {
      std::remove(tmp.c_str());
      return Err("write " + tmp + ": không ghi được");
    }
  }
  chmod(tmp.c_str(), 0644);
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::remove(tmp.c_str());
    return Err("rename " + tmp + ": không đổi tên được");
  }
  return file;
}

void DonBanCu(const std::string& root) {
  std::error_code ec;
  std::string keep = ShaJS();
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    if (!e.is_directory(ec) || e.path().filename() == keep) continue;
    std::filesystem::remove_all(e.path(), ec);
  }
}

}  // namespace juv::xv
