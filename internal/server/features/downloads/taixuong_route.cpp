#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/artifactsign/artifactsign.h"
#include "internal/installkit/taixuong.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/downloads/downloads.h"

namespace juv::server {

namespace {

constexpr size_t kBodyCap = 1 << 20;

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1);
}

std::string field(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void Downloads::handleTaiXuong(ResponseWriter& w, Request& r) {
  // Any program on this machine reaches loopback: only the owner's UI, an
  // agent or a tool with its key may make the host fetch files.
  if (!s_.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  if (!clientIsLoopback(r) && !s_.requireAuth(w)) return;
  auto raw = r.ReadAll(kBodyCap);
  nlohmann::json body = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!raw.ok() || body.is_discarded() || !body.is_object()) {
    writeError(w, 400, "thân yêu cầu không đọc được");
    return;
  }
  const std::string url = trim(field(body, "url"));
  auto u = installkit::tachUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    writeError(w, 400, "url phải là http hoặc https");
    return;
  }
  const std::string key = field(body, "khoa"), sig = field(body, "chu_ky");
  if (key.empty() != sig.empty()) {
    writeError(w, 400, "chữ ký và khoá công khai phải đi cùng nhau");
    return;
  }
  auto dir = installkit::taiXuongThuMuc();
  if (!dir.ok()) {
    writeError(w, 500, dir.error().msg);
    return;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string target = *dir + "/" + installkit::taiXuongTenAnToan(url, field(body, "ten"), now);
  std::string want = trim(field(body, "sha256"));
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });

  installkit::KiemThem extra;
  if (!sig.empty()) {
    extra = [&key, &sig](const std::string& tmp) -> std::pair<int, std::string> {
      std::ifstream in(tmp, std::ios::binary);
      if (!in) return {500, "không đọc lại được tệp vừa tải: " + tmp};
      std::stringstream ss;
      ss << in.rdbuf();
      if (!artifactsign::Verify(key, ss.str(), sig)) return {400, "CHỮ KÝ KHÔNG HỢP LỆ nên đã xoá tệp"};
      return {0, ""};
    };
  }
  // The transport tells no handler of a client that left: the transfer is
  // bounded by its own time limit instead.
  auto k = installkit::taiXuongVe({}, url, want, target, extra);
  if (!k.ok()) {
    writeError(w, k.status, k.err);
    return;
  }
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"path", target},
                                   {"bytes", k.bytes},
                                   {"sha256", k.sha256},
                                   {"da_kiem", !want.empty() || !sig.empty()}});
}

}  // namespace juv::server
