// The small pieces of the sign-in that are easy to get wrong: hashes,
// random secrets, the PKCE proof and the accepted return addresses.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace juv::cloud {

// Unpadded base64url.
std::string base64URL(std::string_view bytes);
// Lower-case hex of SHA-256: how codes and tokens are kept.
std::string sha256Hex(std::string_view s);
// Unpadded base64url of the SHA-256 bytes of s.
std::string s256(std::string_view s);
// n random bytes as unpadded base64url; nullopt when the system has none.
std::optional<std::string> randomSecret(size_t n);
// The verifier proves the S256 challenge (compared in constant time).
bool pkceMatches(std::string_view verifier, std::string_view challenge);
// Only the host's own callback on this machine: http://127.0.0.1:<port>/callback
// or http://localhost:<port>/callback.
bool redirectAllowed(std::string_view uri);
// The raw HMAC-SHA-256 of msg under key.
std::string hmacSha256(std::string_view key, std::string_view msg);
// Equal texts, in time independent of where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace juv::cloud
