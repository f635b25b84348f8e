// Verified downloads into a folder: the body streams to a temporary sibling
// while it is hashed, and only a file whose digest (and extra check) passed
// is moved under its final name. Shared by the download route and the
// installers of pinned tools.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/result.h"

namespace juv::installkit {

inline constexpr std::chrono::minutes kTaiXuongHan{30};
inline constexpr int64_t kTaiXuongTran = 4294967296;  // 4 GiB
inline constexpr std::string_view kTamTien = ".dangtai-";

struct TaiXuongKQ {
  int64_t bytes = 0;
  std::string sha256;  // lower-case hex of the content
  int status = 0;      // 0 on success, else the HTTP status to answer with
  std::string err;
  bool ok() const { return status == 0; }
};

// Status and error of an extra check over the temporary file; status 0 passes.
using KiemThem = std::function<std::pair<int, std::string>(const std::string& tmpPath)>;
// True once the caller has gone away.
using DaHuy = std::function<bool()>;

// Downloads url to target; expected (when not empty) must equal the content's
// hex digest as given.
TaiXuongKQ taiXuongVe(const DaHuy& huy, const std::string& url, const std::string& expected, const std::string& target,
                      const KiemThem& extra = {});

// <user config>/juv/downloads, made (0755) when missing.
Result<std::string> taiXuongThuMuc();
// The file name to store under: the last element of the wished name, else
// of the address's path; "tep-<unix seconds>" when nothing usable remains.
std::string taiXuongTenAnToan(const std::string& url, const std::string& wished, int64_t nowSeconds);

// The address's scheme (lower-cased) and host, for the http/https check.
struct UrlParts {
  std::string scheme, host, path;
};
std::optional<UrlParts> tachUrl(const std::string& url);

}  // namespace juv::installkit
