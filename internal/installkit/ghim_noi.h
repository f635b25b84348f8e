// Steps the pinned installs share inside this folder.
#pragma once
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/installkit/giainen.h"

namespace juv::installkit {

// Fetches rel from the code host into a new temporary file "<prefix>XXXXXX<ext>"
// and checks it against pin; the file's path (the caller removes it). A
// failed transfer reads dlFmt with the archive and the reason; a digest
// mismatch reads "SHA %s không khớp (got %s want %s)".
Result<std::string> taiGhimVaoTep(const std::string& rel, std::string_view archive, const std::string& pin,
                                  const std::string& prefix, const std::string& ext, const Progress& progress,
                                  const char* dlFmt);
std::string tmpThuMuc();
std::string catKhoang(std::string_view s);

// Removes a file or a folder when it goes out of scope, unless cleared.
struct XoaKhiRa {
  std::string path;
  bool folder = false;
  ~XoaKhiRa();
};

}  // namespace juv::installkit
