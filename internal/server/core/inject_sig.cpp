#include "internal/server/core/inject_sig.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/relay/relay.h"
#include "internal/server/core/json_reply.h"

namespace juv::server {

static_assert(kRemoteInjectLabel.size() == 20);

std::string kyRemoteInjectHMAC(const std::string& key, int64_t ts, std::string_view body) {
  std::string msg(kRemoteInjectLabel);
  msg += '\n';
  msg += std::to_string(ts);
  msg += '\n';
  msg.append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += d[mac[i] >> 4], out += d[mac[i] & 15];
  return out;
}

std::pair<bool, std::string> kiemRemoteInjectHMAC(const httpd::Request& r, std::string_view body, int64_t now) {
  const std::string tsText = TrimSpace(r.header.Get("X-Juv-Inject-Ts"));
  std::string sig = TrimSpace(r.header.Get("X-Juv-Inject-Sig"));
  if (tsText.empty() || sig.empty()) return {false, "thiếu X-Juv-Inject-Ts/Sig"};
  const std::string& key = relay::KhoaTunnel();
  if (key.empty()) return {false, "khoa tunnel rỗng — không đối chiếu được"};
  int64_t ts = 0;
  const char* end = tsText.data() + tsText.size();
  auto [p, ec] = std::from_chars(tsText.data() + (tsText[0] == '+' ? 1 : 0), end, ts);
  if (ec != std::errc() || p != end) return {false, "X-Juv-Inject-Ts không phải số"};
  const int64_t diff = now > ts ? now - ts : ts - now;
  if (diff > kRemoteInjectWindowSec) return {false, "X-Juv-Inject-Ts lệch quá 5m0s"};
  const std::string want = kyRemoteInjectHMAC(key, ts, body);
  for (char& c : sig) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sig.size() == want.size() && CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0) return {true, ""};
  return {false, "X-Juv-Inject-Sig sai"};
}

std::pair<std::string, bool> baoMatB4DocBody(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string body;
  // One byte past the cap tells a body that is too big from one that fits.
  for (;;) {
    auto n = r.ReadBody(body, kRemoteInjectBodyCap + 1 - body.size());
    if (!n.ok()) {
      writeJSON(w, 400, nlohmann::ordered_json{{"ok", false}, {"error", "đọc body lỗi"}});
      return {"", false};
    }
    if (*n == 0 || body.size() > kRemoteInjectBodyCap) break;
  }
  if (body.size() > kRemoteInjectBodyCap) {
    writeJSON(w, 413, nlohmann::ordered_json{{"ok", false}, {"error", "body quá lớn"}});
    return {"", false};
  }
  auto [ok, why] = kiemRemoteInjectHMAC(r, body, static_cast<int64_t>(std::time(nullptr)));
  if (!ok) {
    // Enforced unless the owner turns it back to the log-only phase.
    const char* env = std::getenv("JUV_REMOTE_INJECT_REQUIRE_HMAC");
    const bool logOnly = env && std::string(env) == "0";
    logx::Printf("{} remote-inject {} path={} ({})", "[bao-mat-b4]", why, r.path,
                 logOnly ? "pha 1 log-only; JUV_REMOTE_INJECT_REQUIRE_HMAC=0"
                         : "đang siết; JUV_REMOTE_INJECT_REQUIRE_HMAC=0 để chỉ ghi log");
    if (!logOnly) {
      writeJSON(w, 403, nlohmann::ordered_json{{"ok", false}, {"error", "remote-inject cần HMAC hợp lệ"}});
      return {"", false};
    }
  }
  return {std::move(body), true};
}

}  // namespace juv::server
