#include "pkg/cpa/tepdem.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"

namespace juv::cpa {

namespace {

constexpr std::chrono::seconds kTinSau{2};

std::string tg(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

bool cu(const timespec& t, std::chrono::system_clock::time_point now) {
  const auto luc =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  return luc + kTinSau < now;
}

TepDem::Json doc0(const Result<std::string>& raw) {
  if (raw.ok()) {
    auto j = nlohmann::json::parse(raw.value(), nullptr, false);
    if (j.is_object()) return std::make_shared<const nlohmann::json>(std::move(j));
  }
  return std::make_shared<const nlohmann::json>(nlohmann::json::object());
}

}  // namespace

TepDem::Json TepDem::doc(const std::string& path) {
  const auto now = std::chrono::system_clock::now();
  struct stat st {};
  std::string dau = "-";
  if (::stat(path.c_str(), &st) == 0) {
    dau = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + tg(st.st_mtim) + ":" + tg(st.st_ctim);
  } else if (errno != ENOENT) {
    return doc0(fsx::DocFile(path));
  }
  std::lock_guard l(mu_);
  if (j_ && path_ == path && dau_ == dau && tin_) return j_;
  Result<std::string> raw = dau == "-" ? Result<std::string>(Err("missing")) : fsx::DocFile(path);
  const bool co = raw.ok();
  if (!(j_ && path_ == path && co_ == co && (!co || raw_ == *raw))) j_ = doc0(raw);
  path_ = path;
  dau_ = dau;
  co_ = co;
  raw_ = co ? std::move(*raw) : std::string();
  // A missing file is trusted: its creation changes the stat.
  tin_ = dau == "-" || (cu(st.st_mtim, now) && cu(st.st_ctim, now));
  return j_;
}

}  // namespace juv::cpa
