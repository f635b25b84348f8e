#include "internal/updater/artifact.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/artifactsign/artifactsign.h"
#include "internal/updater/version.h"

namespace juv::updater {
namespace {

namespace as = juv::artifactsign;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(JUV_RELEASE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A package as the release process publishes it: signature, digest and the
// metadata record for id, version and platform.
Artifact publish(const std::string& pkg, const std::string& id, const std::string& version, const std::string& platform,
                 const std::string& keyFile = "test_key.pem") {
  const std::string pem = fixture(keyFile);
  Artifact a;
  a.Sig = *as::SignPEM(pem, pkg);
  a.SHA256 = as::Sha256Hex(pkg);
  a.MetaSig = *as::SignPEM(pem, *as::metaMessage(as::MetaFromData(id, version, platform, pkg)));
  return a;
}

TEST(PackageCheck, TrustsTheTestKeyInTheTestBuild) {
  std::string pub = fixture("test_pubkey.txt");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  EXPECT_EQ(TrustedPubKey, pub) << "the Debug tree must embed the fixture key (scripts/build.sh)";
}

TEST(PackageCheck, EachStepRefusesItsFault) {
  const std::string pkg(4096, 'p');
  const Artifact good = publish(pkg, "host", "2.0.1", "linux/amd64");
  std::string flipped = pkg;
  flipped[100] ^= 1;
  Artifact upper = good;
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Artifact noMeta = good;
  noMeta.MetaSig.clear();
  Artifact emptyDigest = good;
  emptyDigest.SHA256.clear();
  const Artifact other = publish(pkg, "host", "2.0.1", "linux/amd64", "other_key.pem");
  Artifact shortSig = good;
  shortSig.Sig = as::EncodeBase64(as::DecodeBase64(good.Sig)->substr(0, 63));

  struct Case {
    const char* what;
    std::string key, pkg;
    Artifact art;
    std::string id, catalog, platform, installed;
    std::optional<std::string> want;
  } cases[] = {
      {"valid", TrustedPubKey, pkg, good, "host", "2.0.1", "linux/amd64", "", std::nullopt},
      {"same version again", TrustedPubKey, pkg, good, "host", "2.0.1", "linux/amd64", "2.0.1", std::nullopt},
      {"one flipped byte", TrustedPubKey, flipped, good, "host", "2.0.1", "linux/amd64", "",
       "chữ ký artifact không hợp lệ"},
      {"another build's key", TrustedPubKey, pkg, other, "host", "2.0.1", "linux/amd64", "",
       "chữ ký artifact không hợp lệ"},
      {"empty built-in key", "", pkg, good, "host", "2.0.1", "linux/amd64", "", "chữ ký artifact không hợp lệ"},
      {"63-byte signature", TrustedPubKey, pkg, shortSig, "host", "2.0.1", "linux/amd64", "",
       "chữ ký artifact không hợp lệ"},
      {"offered for another platform", TrustedPubKey, pkg, good, "host", "2.0.1", "windows/amd64", "",
       "chữ ký meta (id/version/os) không hợp lệ"},
      {"offered as another add-on", TrustedPubKey, pkg, good, "nhac", "2.0.1", "linux/amd64", "",
       "chữ ký meta (id/version/os) không hợp lệ"},
      {"offered as another version", TrustedPubKey, pkg, good, "host", "2.0.2", "linux/amd64", "",
       "chữ ký meta (id/version/os) không hợp lệ"},
      {"catalogue digest in capitals", TrustedPubKey, pkg, upper, "host", "2.0.1", "linux/amd64", "",
       "sha256 catalog không khớp gói"},
      {"empty catalogue digest not compared", TrustedPubKey, pkg, emptyDigest, "host", "2.0.1", "linux/amd64", "",
       std::nullopt},
      {"without meta_sig only the signature counts", TrustedPubKey, pkg, noMeta, "x", "9", "windows/amd64", "",
       std::nullopt},
      {"downgrade", TrustedPubKey, pkg, noMeta, "host", "2.0.0", "linux/amd64", "2.0.1",
       "từ chối hạ cấp host: 2.0.0 < đang cài 2.0.1"},
      {"1.4 equals 1.4.0", TrustedPubKey, pkg, noMeta, "a", "1.4", "linux/amd64", "1.4.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KiemGoiVaChongHaCap(c.key, c.pkg, c.art, c.id, c.catalog, c.platform, c.installed), c.want) << c.what;
}

TEST(UpdateReport, RowsFromCatalogueAndEmbeddedPackages) {
  auto cat = ParseCatalog(R"({
    "host": {"version": ")" +
                          HostVersion + R"(", "artifacts": {}},
    "plugins": [
      {"id": "chung", "name": "Chung", "version": "1.2.0", "description": "mọi nền", "artifacts": {"any/any": {"url": "/u"}}},
      {"id": "moi", "name": "Mới", "version": "3.0", "artifacts": {"linux/amd64": {"url": "/m"}}, "tag": "ben-ngoai"},
      {"id": "thap", "name": "Thấp", "version": "2.0.0", "artifacts": {"windows/amd64": {"url": "/w"}}, "tag": "system"}
    ],
    "note": "ghi chú"})");
  ASSERT_TRUE(cat.ok());
  std::vector<Installed> inst{{"moi", "2.9"}, {"chung", "1.2.0"}, {"rieng", "0.1"}};
  std::vector<BundledEntry> emb{{"thap", "Thấp", "1.5.0", "nhúng", true},
                                {"rieng", "Riêng", "0.5", "", false},
                                {"trong", "A trống", "1.0", "", false}};
  Report r = Compare(inst, *cat, kPlatform, emb);
  auto j = reportJSON(r);
  EXPECT_EQ(j["host_version"], HostVersion);
  EXPECT_FALSE(j["host_update_available"]) << "the catalogue names the running version";
  EXPECT_EQ(j["note"], "ghi chú");
  std::map<std::string, nlohmann::ordered_json> by;
  std::vector<std::string> order;
  for (const auto& p : j["plugins"]) {
    by[p["id"]] = p;
    order.push_back(p["name"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A trống", "Chung", "Mới", "Riêng", "Thấp"}));
  EXPECT_TRUE(by["chung"]["has_artifact"]) << "any/any serves every platform";
  EXPECT_FALSE(by["chung"]["update_available"]);
  EXPECT_TRUE(by["moi"]["update_available"]);
  EXPECT_TRUE(by["moi"]["ngoai"]);
  EXPECT_FALSE(by["thap"].contains("ngoai"));
  // No package here in the catalogue, an embedded one: the lower version.
  EXPECT_EQ(by["thap"]["latest"], "1.5.0");
  EXPECT_TRUE(by["thap"]["installable"]);
  EXPECT_TRUE(by["thap"]["bundled"]);
  // Embedded only: never an update, even when newer than what is installed.
  EXPECT_FALSE(by["rieng"]["update_available"]);
  EXPECT_FALSE(by["rieng"]["in_registry"]);
  EXPECT_EQ(by["trong"]["store_note"], "Chưa có gói cài cho nền tảng này — cần publish lên chợ hoặc build lại host");
  EXPECT_FALSE(by["trong"]["installable"]);
  EXPECT_FALSE(by["trong"]["has_artifact"]);
  // The key order of a row is part of the format.
  std::vector<std::string> keys;
  for (auto it = by["moi"].begin(); it != by["moi"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "installed", "latest", "update_available", "installable",
                                            "has_artifact", "in_registry", "bundled", "tag", "ngoai"}));

  cat->Host.Version = "99.0";
  EXPECT_TRUE(Compare({}, *cat, kPlatform, {}).HostUpdateAvailable);
  cat->Host.Version = "";
  EXPECT_FALSE(Compare({}, *cat, kPlatform, {}).HostUpdateAvailable);
}

}  // namespace
}  // namespace juv::updater
