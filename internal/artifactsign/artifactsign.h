// Release signatures: a detached Ed25519 signature over an artifact's bytes,
// and the signed metadata record (id, version, platform, digest) that keeps a
// correctly signed package from being offered as another add-on, another
// version or another platform. Also the byte helpers the signed formats of
// the host share: standard base64 and SHA-256.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace juv::artifactsign {

// The label opening the signed metadata message (20 bytes, then "\n").
inline constexpr std::string_view kMetaLabel = "juv-artifact-meta-v1";

struct Meta {
  std::string ID;       // "id"
  std::string Version;  // "version"
  std::string OS;       // "os"
  std::string SHA256;   // "sha256": lower-case hex of the package bytes
};

// True only for a key of exactly 32 bytes and a valid plain Ed25519
// signature of data; any decoding fault is false, never an exception.
bool Verify(std::string_view pubKeyB64, std::string_view data, std::string_view sigB64);
Meta MetaFromData(std::string id, std::string version, std::string platform, std::string_view data);
// False when a field is empty; else Verify over the metadata message.
bool VerifyMeta(std::string_view pubKeyB64, const Meta& m, std::string_view sigB64);
// The compact JSON of the record, keys in order, <, >, &, U+2028 and U+2029
// escaped; "meta thiếu id/version/os/sha256" when a field is empty.
Result<std::string> metaPayload(const Meta& m);
// kMetaLabel, "\n", the payload: the bytes the metadata signature covers.
Result<std::string> metaMessage(const Meta& m);

// Signing, for the cloud stand-in and the release tool: a PEM private key
// (PKCS#8 Ed25519) signs data; the signature comes back as base64.
Result<std::string> SignPEM(std::string_view privatePEM, std::string_view data);
// The base64 public half of a PEM private key.
Result<std::string> PublicOfPEM(std::string_view privatePEM);

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view s);
std::string EncodeBase64(std::string_view bytes);
// Lower-case hex of SHA-256.
std::string Sha256Hex(std::string_view bytes);

// SHA-256 over a stream of pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view piece);
  // Lower-case hex; the hash is finished afterwards.
  std::string Hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace juv::artifactsign
