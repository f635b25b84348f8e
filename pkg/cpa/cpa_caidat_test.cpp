// Per-source settings, the thinking table, the source rows, the store view
// and the wait for keys without a catalogue, over files in a throw-away HOME.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/cpa/caidat.h"
#include "pkg/cpa/cpa_testutil.h"
#include "pkg/cpa/kho_json.h"
#include "pkg/cpa/khoa.h"

namespace juv::cpa {
namespace {

using testutil::readAll;
using testutil::writeAll;

class CpaCaiDat : public testutil::TempHome {};

TEST_F(CpaCaiDat, SettingsAreClampedAndEmptyRecordsLeaveTheFile) {
  EXPECT_FALSE(DatCaiDatNguon("  ", [](NguonCaiDat& c) { c.MaxTokens = 5; }).ok());
  ASSERT_TRUE(DatCaiDatNguon("tk-aaaaaaaa", [](NguonCaiDat& c) {
                c.MaxTokens = 2000000;
                c.Thinking = "low";
              }).ok());
  EXPECT_EQ(CaiDatNguon("tk-aaaaaaaa").MaxTokens, kMaxTokensTran);
  EXPECT_EQ(CaiDatNguon("tk-aaaaaaaa").Thinking, "");
  ASSERT_TRUE(DatCaiDatNguon("tk-bbbbbbbb", [](NguonCaiDat& c) { c.Thinking = "tat"; }).ok());
  ASSERT_TRUE(DatCaiDatNguon("tk-aaaaaaaa", [](NguonCaiDat& c) { c.MaxTokens = -5; }).ok());
  auto j = nlohmann::json::parse(readAll(nguonCaiDatPath()));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"tk-bbbbbbbb":{"thinking":"tat"}})"));
  EXPECT_EQ(testutil::modeOf(nguonCaiDatPath()), 0600u);
  EXPECT_EQ(readAll(nguonCaiDatPath()).back(), '\n');
}

TEST_F(CpaCaiDat, ALearnedLimitHoldsSevenDaysAndKeepsTheCap) {
  EXPECT_FALSE(HocGioiHanNguon("", 8192));
  ASSERT_TRUE(DatCaiDatNguon("tk-aaaaaaaa", [](NguonCaiDat& c) { c.MaxTokens = 16000; }).ok());
  ASSERT_TRUE(HocGioiHanNguon("tk-aaaaaaaa", 8192));
  NguonCaiDat c = CaiDatNguon("tk-aaaaaaaa");
  EXPECT_EQ(c.MaxTokens, 16000);
  EXPECT_EQ(c.GioiHan, 8192);
  std::chrono::system_clock::time_point den;
  ASSERT_TRUE(docRFC3339(c.GioiHanDen, den)) << c.GioiHanDen;
  auto conLai = den - std::chrono::system_clock::now();
  EXPECT_GT(conLai, std::chrono::hours(24 * 7 - 1));
  EXPECT_LE(conLai, std::chrono::hours(24 * 7));

  // Past its time, or unreadable, it reads as none while the file keeps it.
  for (const char* den2 : {"2020-01-01T00:00:00+07:00", "mai", ""}) {
    writeAll(nguonCaiDatPath(),
             std::string(R"({"tk-cccccccc":{"gioi_han_dau_ra":4096,"gioi_han_den":")") + den2 + "\"}}");
    EXPECT_EQ(CaiDatNguon("tk-cccccccc").GioiHan, 0) << den2;
    EXPECT_EQ(CaiDatNguon("tk-cccccccc").GioiHanDen, "") << den2;
    EXPECT_NE(readAll(nguonCaiDatPath()).find("4096"), std::string::npos);
  }
  writeAll(nguonCaiDatPath(), R"({"tk-cccccccc":{"gioi_han_dau_ra":4096,"gioi_han_den":"2200-01-01T00:00:00Z"}})");
  EXPECT_EQ(CaiDatNguon("tk-cccccccc").GioiHan, 4096);
}

TEST_F(CpaCaiDat, ThinkingTable) {
  struct Ca {
    const char *nha, *model, *base, *muc, *want;
  } cases[] = {
      {"groq", "x", "", "low", ""},
      {"GROQ", "QwEn-3", "", "tat", R"({"reasoning_effort":"none"})"},
      {"groq", "gpt-oss-120b", "", "tat", R"({"reasoning_effort":"low"})"},
      {"kimi", "k3-k2.5", "", "tat", R"({"reasoning_effort":"low"})"},
      {"kimi", "kimi-k2.5", "", "thap", R"({"thinking":{"type":"disabled"}})"},
      {"openai", "gpt-5", "https://other.example/v1", "thap", ""},
      {"openai", "gpt-5", "", "thap", R"({"reasoning_effort":"low"})"},
      {"codex", "gpt-5", "https://other.example/v1", "thap", R"({"reasoning_effort":"low"})"},
      {"openai", "glm-4.6", "https://x/v1", "thap", R"({"thinking":{"type":"disabled"}})"},
      {"openai", "glm-5.3", "", "tat", ""},
      {"openai", "m", "https://api.z.ai/api/paas/v4", "tat", R"({"thinking":{"type":"disabled"}})"},
      {"anthropic", "claude-x", "", "thap", ""},
      {"claude", "claude-x", "", "tat", ""},
      {"gemini", "gemini-2.5-flash", "", "tat", R"({"reasoning_effort":"none"})"},
      {"gemini", "gemini-2.5-pro", "", "tat", ""},
      {"deepseek", "deepseek-v4", "", "tat", R"({"thinking":{"type":"disabled"}})"},
      {"openrouter", "any", "", "thap", R"({"reasoning":{"effort":"low"}})"},
  };
  for (const auto& c : cases) {
    std::string got = ThinkingThamSo(c.nha, c.model, c.base, c.muc);
    if (*c.want == 0)
      EXPECT_EQ(got, "") << c.nha << " " << c.model << " " << c.muc;
    else
      EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.want)) << c.nha << " " << c.model << " " << c.muc;
  }
}

TEST_F(CpaCaiDat, SourceRowsAndTheStoreView) {
  account("codex-a@x.test.json", R"({"type":"codex","email":"a@x.test"})");
  account("codex-b@x.test.json", R"({"type":"codex","email":"b@x.test"})");
  account("gemini-c@x.test.json", R"({"type":"gemini","email":"c@x.test"})");
  writeAll(apiKeysPath(), R"([{"id":"groq-1a2b3c4d","provider":"groq","key":"gsk-test000000","model":"llama-x",
                              "label":"G"}])");
  writeAll(rotatePath(), R"({"last":"key:groq-1a2b3c4d","account_models":{"codex-a@x.test.json":"gpt-5"},
                             "models":{"openai":"gpt-5-mini"}})");
  const std::string pk = MaNgan("key:groq-1a2b3c4d");
  auto [t, co] = ThongTinNguon(pk);
  ASSERT_TRUE(co);
  EXPECT_EQ(t.Loai, "key");
  EXPECT_EQ(t.Nha, "groq");
  EXPECT_EQ(t.Model, "llama-x");
  EXPECT_EQ(t.Nhan, "G");
  EXPECT_EQ(t.Base, providerPreset("groq").baseURL);
  EXPECT_FALSE(ThongTinNguon("tk-00000000").second);
  EXPECT_EQ(NhanTheoTienTo(MaNgan("codex-a@x.test.json")),
            std::make_pair(std::string("a@x.test"), std::string("gpt-5")));
  EXPECT_EQ(NhanTheoTienTo("tk-00000000"), std::make_pair(std::string(), std::string()));

  auto v = khoChoGiaoDien({{"gpt-5", "openai"}, {"gpt-5-mini", "openai"}, {"gemini-2.5-pro", "google"}});
  EXPECT_EQ(v["tong"], 4);
  EXPECT_EQ(v["cach_xoay"], "sticky");
  ASSERT_EQ(v["nha"].size(), 2u);
  EXPECT_EQ(v["nha"][0]["owner"], "openai");
  EXPECT_EQ(v["nha"][0]["ten"], "Codex");
  EXPECT_EQ(v["nha"][0]["tu_chup"], "gpt-5-mini");
  ASSERT_EQ(v["nha"][0]["thanh_vien"].size(), 2u);
  EXPECT_EQ(v["nha"][0]["thanh_vien"][0]["model"], "gpt-5");
  EXPECT_EQ(v["nha"][0]["thanh_vien"][0]["dang_dung"], false);
  EXPECT_EQ(v["nha"][0]["thanh_vien"][1]["hieu_luc"], "gpt-5-mini");
  ASSERT_EQ(v["khoa"].size(), 1u);
  EXPECT_EQ(v["khoa"][0]["ma"], "key:groq-1a2b3c4d");
  EXPECT_EQ(v["khoa"][0]["dang_dung"], true);
  EXPECT_EQ(v["khoa"][0]["models"][0], "llama-x");
  EXPECT_EQ(v["khoa"][0]["nhan"].get<std::string>().find("gsk-test000000"), std::string::npos);
}

TEST_F(CpaCaiDat, TheWaitCoversOnlyKeysWithoutACatalogue) {
  writeAll(apiKeysPath(),
           R"([{"id":"openai-11111111","provider":"openai","key":"k1","base_url":"http://127.0.0.1:9/v1","model":"m"},
                              {"id":"openai-22222222","provider":"openai","key":"k2","base_url":"http://127.0.0.1:9/v1","model":"m"},
                              {"id":"groq-33333333","provider":"groq","key":"k3","model":"m"}])");
  writeAll(danhMucDir() + "/openai-11111111.json", R"({"ids":["old"],"luc":"2020-01-01T00:00:00Z"})");
  std::atomic<int> goi{0};
  // The known key's fetch is held until the wait has returned: a wait that
  // covered it would never end.
  std::mutex mu;
  std::condition_variable cv;
  bool tha = false;
  datDanhMucGoi([&](const std::string&, const std::string& secret, std::chrono::milliseconds) -> Result<GoiDanhMuc> {
    ++goi;
    if (secret == "k1") {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return tha; });
    }
    return GoiDanhMuc{200, R"({"data":[{"id":"new-)" + secret + R"("}]})"};
  });
  std::vector<std::thread> nen;
  LamMoiDanhMucThieuCho([&](std::function<void()> fn) { nen.emplace_back(std::move(fn)); });
  EXPECT_EQ(danhMucDemCuaKhoa("openai-22222222"), std::vector<std::string>{"new-k2"});
  EXPECT_EQ(danhMucDemCuaKhoa("groq-33333333"), std::vector<std::string>{});
  {
    std::lock_guard l(mu);
    tha = true;
  }
  cv.notify_all();
  for (auto& t : nen) t.join();
  EXPECT_EQ(danhMucDemCuaKhoa("openai-11111111"), std::vector<std::string>{"new-k1"});
  EXPECT_EQ(goi.load(), 2);
  datDanhMucGoi(nullptr);
}

}  // namespace
}  // namespace juv::cpa
