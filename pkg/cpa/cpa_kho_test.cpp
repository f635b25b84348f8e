// The store read side over real files in a throw-away HOME: the auth folder
// listing, the key file, the short ids and the look-ups by them.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/cpa/cpa_testutil.h"
#include "pkg/cpa/kho.h"

namespace juv::cpa {
namespace {

namespace fs = std::filesystem;
using testutil::writeAll;

std::string sha8(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
  return buf;
}

class CpaKho : public testutil::TempHome {
 protected:
  void keys(const std::string& json) { writeAll(apiKeysPath(), json); }
};

TEST_F(CpaKho, AuthFolderListsOnlyAccountFilesWithFieldsFromFileOrName) {
  account("x.json", R"({"email":"x@a.test","type":"codex","expired":"2030-01-01","project_id":"p1"})");
  account("y.json.off", R"({"email":"y@a.test","type":"claude","disabled":true})");
  account("notes.txt", "hi");
  fs::create_directories(cpaAuthDir() + "/z.json");
  account("codex-n@b.test.json", "not json");
  account("-lead.json", "{}");

  auto all = listAccounts();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].File, "-lead.json");
  EXPECT_EQ(all[0].Provider, "") << "a name starting with '-' gives no provider";
  EXPECT_EQ(all[1].File, "codex-n@b.test.json");
  EXPECT_EQ(all[1].Provider, "codex") << "an undecodable file still yields a record from its name";
  EXPECT_EQ(all[1].Email, "n@b.test");
  EXPECT_EQ(all[2].File, "x.json");
  EXPECT_FALSE(all[2].Paused);
  EXPECT_EQ(all[2].Expired, "2030-01-01");
  EXPECT_EQ(all[2].Project, "p1");
  EXPECT_EQ(all[3].File, "y.json.off");
  EXPECT_TRUE(all[3].Paused);
  EXPECT_TRUE(all[3].Disabled);

  // Disabled and provider-less accounts do not serve.
  auto rot = rotatableAccounts();
  ASSERT_EQ(rot.size(), 2u);
  EXPECT_EQ(rot[0].File, "codex-n@b.test.json");
  EXPECT_EQ(rot[1].File, "x.json");
}

TEST_F(CpaKho, KeyFileReadsAsNoneWhenMissingAndTellsUnreadableApart) {
  EXPECT_TRUE(loadAPIKeys().empty());
  ASSERT_TRUE(docAPIKeys().ok()) << "a missing file is no keys, not a fault";
  keys("x");
  EXPECT_TRUE(loadAPIKeys().empty());
  EXPECT_FALSE(docAPIKeys().ok()) << "writers must be able to refuse replacing a file they cannot read";
  keys(R"([{"id":"groq-1","provider":"groq","key":"gsk_0123456789","model":"llama"},
           {"id":"gemini-2","provider":"gemini","key":"AIza12345678","label":" Mine "}])");
  auto v = listAPIKeys();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].masked, "gsk_…6789");
  EXPECT_EQ(v[1].label, " Mine ");
  EXPECT_EQ(firstCompatModel(), "llama");
}

TEST_F(CpaKho, MasksKeepByteLengthRulesAndNeverSplitACodePoint) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", ""},
      {"12345678", "••••••••"},
      {"123456789", "1234…6789"},
      {"  kX-0123456789 ", "kX-0…6789"},
      // "é" is two bytes: the head stops before it rather than cut it.
      {"abcé0000xyz9", "abc…xyz9"},
      {"0000xyzé9abc", "0000…9abc"},
      // "€" is three bytes: the tail starts after it rather than inside it.
      {"0000xyz9€ab", "0000…ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKey(c.key), c.want) << c.key;
}

TEST_F(CpaKho, StoreOrdersAccountsThenKeysWithOwnersLabelsAndShortIds) {
  account("codex-a@x.test.json", R"({"type":"codex","email":"a@x.test"})");
  account("claude-b@x.test.json.off", R"({"type":"claude","email":"b@x.test"})");
  keys(
      R"([{"id":"openai-bb","provider":"openai","key":"sk-0123456789","base_url":"https://API.DeepSeek.com/v1","model":"m"},
           {"id":"groq-aa","provider":"groq","key":"gsk_0123456789","label":"G"},
           {"id":"gemini-cc","provider":"gemini","key":"AIza0000000000"}])");
  auto kho = khoThanhVien();
  ASSERT_EQ(kho.size(), 5u);
  EXPECT_EQ(kho[0].Ma, "claude-b@x.test.json") << "a paused file's id has no .off";
  EXPECT_EQ(kho[0].Owner, "anthropic");
  EXPECT_EQ(kho[0].Nhan, "b@x.test");
  EXPECT_EQ(kho[1].Ma, "codex-a@x.test.json");
  EXPECT_EQ(kho[2].Ma, "key:gemini-cc");
  EXPECT_EQ(kho[2].Owner, "gemini");
  EXPECT_EQ(kho[2].Nhan, "Gemini (Google AI Studio) · AIza…0000");
  EXPECT_EQ(kho[3].Ma, "key:groq-aa");
  EXPECT_EQ(kho[3].Owner, "cpa-groq-aa");
  EXPECT_EQ(kho[4].Ma, "key:openai-bb");

  EXPECT_EQ(MaNgan("codex-a@x.test.json"), "tk-" + sha8("codex-a@x.test.json"));
  EXPECT_EQ(tienToCua(kho[2]), "tk-" + sha8("key:gemini-cc"));

  // Display providers.
  EXPECT_EQ(nhaCuaTV(kho[0]).nha, "Anthropic");
  EXPECT_EQ(nhaCuaTV(kho[1]).nha, "ChatGPT");
  EXPECT_EQ(nhaCuaTV(kho[3]).nha, "Groq");
  EXPECT_EQ(nhaCuaTV(kho[4]).nha, "DeepSeek") << "a custom key on DeepSeek's host";
  EXPECT_EQ(nhaCuaTV(kho[4]).loai, "key");

  // Look-ups by short id, each over the fresh store.
  const std::string acc = tienToCua(kho[1]), key = tienToCua(kho[3]);
  EXPECT_EQ(NhaTheoTienTo(acc).nha, "ChatGPT");
  EXPECT_EQ(NhaTheoTienTo("tk-00000000").nha, "");
  EXPECT_EQ(EmailTheoTienTo(acc), "a@x.test");
  EXPECT_EQ(EmailTheoTienTo(key), "");
  EXPECT_EQ(NhanKhoaTheoTienTo(key), "G");
  EXPECT_EQ(NhanKhoaTheoTienTo(acc), "");

  // One pair for every form of a key's reference.
  const std::string gk = tienToCua(kho[2]);
  for (const std::string& q :
       {std::string("key:gemini-cc"), std::string("gemini-cc"), std::string(" key:gemini-cc "), gk}) {
    auto r = TraNguonKho(q);
    ASSERT_TRUE(r.ok()) << q;
    EXPECT_EQ(r->ma, "key:gemini-cc") << q;
    EXPECT_EQ(r->tienTo, gk) << q;
  }
  EXPECT_EQ(TraNguonKho("codex-a@x.test.json")->tienTo, acc);
  for (const std::string& q : {std::string("zz"), std::string("  ")}) {
    auto r = TraNguonKho(q);
    ASSERT_FALSE(r.ok()) << q;
    EXPECT_EQ(r.error().msg, kErrNguonLaGhim);
  }

  // Kind and provider filter: accounts by owner, keys by provider id.
  EXPECT_EQ(khoTheoLoai(kho, "", "openai").size(), 2u) << "Codex account and the openai key";
  EXPECT_EQ(khoTheoLoai(kho, "key", "").size(), 3u);
  EXPECT_TRUE(khoTheoLoai(kho, "", "codex").empty());
  EXPECT_TRUE(khoTheoLoai(kho, "", "pl:nope").empty()) << "no playlist, no members";
}

TEST(CpaKhoNames, PrefixesAndProviderNames) {
  struct Case {
    std::string in, bo, doi;
  } cases[] = {
      {"tk-12345678/deepseek/deepseek-chat", "deepseek/deepseek-chat", "tk-12345678/M"},
      {"gpt-5", "gpt-5", "M"},
      {"tk-12345678", "tk-12345678", "M"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoTienTo(c.in), c.bo) << c.in;
    EXPECT_EQ(DoiModel(c.in, "M"), c.doi) << c.in;
  }
  EXPECT_EQ(tenNhaNgan("xai"), "Grok");
  EXPECT_EQ(tenNhaNgan("anthropic"), "Anthropic");
  EXPECT_EQ(tenNhaNgan(""), "Khác");
  EXPECT_EQ(nhaTuBaseURL(" https://api.x.ai:443/v1 "), "xai");
  EXPECT_EQ(nhaTuBaseURL("https://sub.api.x.ai/v1"), "");
  EXPECT_EQ(nhaTuBaseURL("not a url"), "");
  EXPECT_EQ(apiKeyProviders().size(), 9u);
  EXPECT_EQ(loginProviders().size(), 5u);
  EXPECT_TRUE(isCompatProvider("groq"));
  EXPECT_FALSE(isCompatProvider("gemini"));
  EXPECT_EQ(apiKeyFieldOf("nope"), "");
  EXPECT_TRUE(providerPreset("openai").custom);
  EXPECT_EQ(providerOwner("codex"), "openai");
  EXPECT_EQ(providerOwner("zz"), "zz");
}

}  // namespace
}  // namespace juv::cpa
