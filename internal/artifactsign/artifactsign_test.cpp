#include "internal/artifactsign/artifactsign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace juv::artifactsign {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(JUV_RELEASE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The openssl command signs, apart from the code under test.
std::string signWithOpenssl(const std::string& msg) {
  char dir[] = "/tmp/artifactsign-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string d = dir;
  std::ofstream(d + "/m", std::ios::binary) << msg;
  const std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + std::string(JUV_RELEASE_FIXTURES) +
                          "/test_key.pem' -in '" + d + "/m' -out '" + d + "/s' 2>/dev/null";
  std::string sig;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(d + "/s", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    sig = ss.str();
  }
  std::filesystem::remove_all(d);
  return sig;
}

TEST(ArtifactSign, VerifiesOpensslSignaturesAndRefusesMalformedInput) {
  const std::string pub = trimmed(fixture("test_pubkey.txt"));
  const std::string data = std::string("gói cài đặt") + '\0' + "\x01 bytes";
  const std::string sig = EncodeBase64(signWithOpenssl(data));
  ASSERT_FALSE(sig.empty());
  EXPECT_TRUE(Verify(pub, data, sig));
  // Our own signer produces a signature the same check accepts.
  auto own = SignPEM(fixture("test_key.pem"), data);
  ASSERT_TRUE(own.ok()) << own.error().msg;
  EXPECT_TRUE(Verify(pub, data, *own));
  EXPECT_EQ(*PublicOfPEM(fixture("test_key.pem")), pub);

  std::string flipped = data;
  flipped[3] ^= 1;
  const std::string key31 = EncodeBase64(DecodeBase64(pub)->substr(0, 31));
  const std::string sig63 = EncodeBase64(DecodeBase64(sig)->substr(0, 63));
  struct Case {
    const char* what;
    std::string key, data, sig;
  } cases[] = {
      {"flipped byte", pub, flipped, sig},
      {"31-byte key", key31, data, sig},
      {"63-byte signature", pub, data, sig63},
      {"empty key", "", data, sig},
      {"key not base64", "!!!!", data, sig},
      {"signature without padding", pub, data, sig.substr(0, sig.size() - 2)},
      {"another key", *PublicOfPEM(fixture("other_key.pem")), data, sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.key, c.data, c.sig)) << c.what;
}

TEST(ArtifactSign, MetadataMessageIsCompactOrderedAndHtmlEscaped) {
  Meta m = MetaFromData("a<b>&c", "1.0", "linux/amd64", "x");
  EXPECT_EQ(m.SHA256, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  m.ID += "\xE2\x80\xA8\"\\\n";
  auto msg = metaMessage(m);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg,
            std::string(kMetaLabel) + "\n" +
                "{\"id\":\"a\\u003cb\\u003e\\u0026c\\u2028\\\"\\\\\\n\",\"version\":\"1.0\",\"os\":\"linux/amd64\","
                "\"sha256\":\"" +
                m.SHA256 + "\"}");
  EXPECT_EQ(kMetaLabel.size(), 20u);
  for (auto blank : {&Meta::ID, &Meta::Version, &Meta::OS, &Meta::SHA256}) {
    Meta e = m;
    e.*blank = "";
    ASSERT_FALSE(metaPayload(e).ok());
    EXPECT_EQ(metaPayload(e).error().msg, "meta thiếu id/version/os/sha256");
    EXPECT_FALSE(VerifyMeta(trimmed(fixture("test_pubkey.txt")), e, "AAAA"));
  }
}

TEST(ArtifactSign, StreamedDigestEqualsWhole) {
  Sha256 h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.Hex(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace juv::artifactsign
