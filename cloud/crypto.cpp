#include "cloud/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>

#include "platform/platform.h"

namespace juv::cloud {

namespace {

std::string sha256Bytes(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace

std::string base64URL(std::string_view b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : b) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += tbl[(buf >> bits) & 63];
    }
  }
  if (bits > 0) out += tbl[(buf << (6 - bits)) & 63];
  return out;
}

std::string sha256Hex(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256Bytes(s)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string s256(std::string_view s) { return base64URL(sha256Bytes(s)); }

std::optional<std::string> randomSecret(size_t n) {
  std::string b(n, '\0');
  if (!platform::RandomBytes(b.data(), n)) return std::nullopt;
  return base64URL(b);
}

std::string hmacSha256(std::string_view key, std::string_view msg) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), d, &n);
  return std::string(reinterpret_cast<char*>(d), n);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool pkceMatches(std::string_view verifier, std::string_view challenge) {
  // RFC 7636: 43 to 128 characters of the unreserved set.
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (unsigned char c : verifier)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  return sameSecret(s256(verifier), challenge);
}

bool redirectAllowed(std::string_view uri) {
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (uri.substr(0, host.size()) != host) continue;
    std::string_view rest = uri.substr(host.size());
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || digits > 5 || rest.substr(digits) != "/callback") return false;
    long port = std::stol(std::string(rest.substr(0, digits)));
    return port >= 1 && port <= 65535;
  }
  return false;
}

}  // namespace juv::cloud
