// Model capabilities over real files in a throw-away HOME: the layers of one
// model's lookup, the hand-set file, and what a playlist can take.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/cpa/caps.h"
#include "pkg/cpa/cpa_testutil.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/xoay.h"
#include "pkg/cpa/zidori_models.h"

namespace juv::cpa {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::writeAll;

class CpaCaps : public testutil::TempHome {
 protected:
  void SetUp() override {
    testutil::TempHome::SetUp();
    quenCapsDaNap();
  }
  void TearDown() override {
    quenCapsDaNap();
    testutil::TempHome::TearDown();
  }
  // One key per model, k1 < k2 < … by id.
  void keys(const std::vector<std::string>& models) {
    nlohmann::json ks = nlohmann::json::array();
    for (size_t i = 0; i < models.size(); ++i)
      ks.push_back({{"id", "k" + std::to_string(i + 1)},
                    {"provider", "openrouter"},
                    {"key", "sk-or-test-" + std::to_string(i + 1)},
                    {"model", models[i]}});
    writeAll(apiKeysPath(), ks.dump());
  }
  std::string playlistOf(const std::vector<std::string>& ma, int tran = 0) {
    auto a = TaoPlaylist("A", -1);
    EXPECT_TRUE(a.ok());
    SuaPL s;
    s.CoMuc = true;
    for (const auto& x : ma) s.Muc.push_back({x, false});
    if (tran > 0) s.TranCtx = tran;
    EXPECT_TRUE(SuaPlaylist(a->ID, s, -1).ok());
    return a->ID;
  }
};

TEST_F(CpaCaps, OneModelFromTheTableTheCatalogueAndTheHandSetEntries) {
  struct Case {
    const char* name;
    int ctx;
    bool anh, audio;
    const char* nguon;
  };
  const Case table[] = {
      {"", 128000, false, false, "macdinh"},
      {"   ", 128000, false, false, "macdinh"},
      {"tk-1a2b3c4d/Gemini-2.5-Flash ", 1048576, true, true, "bang"},
      // A prefix behind a space stays in the name; the table row still matches.
      {" tk-1a2b3c4d/gemini-2.5-flash", 1048576, true, true, "bang"},
      {"gpt-4o-mini", 128000, true, false, "bang"},
      {"gpt-5-nano", 400000, true, false, "bang"},
      {"gpt-4.1", 1047576, true, false, "bang"},
      {"kimi-k2", 262144, false, false, "bang"},
      {"nvidia/nemotron-3.5-super-vl:free", 1000000, true, false, "bang"},
      {"llama-x", 128000, false, false, "macdinh"},
  };
  for (const auto& c : table) {
    ThongSo t = ThongSoModel(c.name);
    EXPECT_EQ((std::tuple{t.Ctx, t.Anh, t.Audio, t.Nguon}), (std::tuple{c.ctx, c.anh, c.audio, std::string(c.nguon)}))
        << "«" << c.name << "»";
  }

  // Catalogue ids of one tail: the most conservative of them answers the tail.
  ASSERT_TRUE(napCapsOpenRouter(R"({"data":[
      {"id":"a/m-1","context_length":200000,"architecture":{"input_modalities":["text","image"]}},
      {"id":"b/m-1:free","context_length":100000,"architecture":{"input_modalities":["text"]}},
      {"id":"x/gemini-2.5-flash","context_length":1000,"architecture":{"input_modalities":["text","audio"]}},
      {"id":"","context_length":5},{"id":"z/zero","context_length":0}]})"));
  ThongSo m1 = ThongSoModel("m-1");
  EXPECT_EQ((std::tuple{m1.Ctx, m1.Anh, m1.Nguon}), (std::tuple{100000, false, std::string("openrouter")}));
  EXPECT_EQ(ThongSoModel("A/M-1").Ctx, 200000);
  ThongSo g = ThongSoModel("tk-00000000/gemini-2.5-flash");
  EXPECT_EQ((std::tuple{g.Ctx, g.Anh, g.Audio, g.Nguon}), (std::tuple{1000, false, true, std::string("openrouter")}));
  EXPECT_EQ(ThongSoModel("zero").Nguon, "macdinh");
  EXPECT_FALSE(napCapsOpenRouter(R"({"data":[]})")) << "an empty list keeps what was loaded";
  EXPECT_EQ(ThongSoModel("m-1").Ctx, 100000);

  // Hand-set entries win, keyed by the normalised name.
  ASSERT_TRUE(DatCapsTay("tk-1a2b3c4d/Claude-X", 0, false).ok());
  ThongSo cl = ThongSoModel("claude-x");
  EXPECT_EQ((std::tuple{cl.Ctx, cl.Anh, cl.Nguon}), (std::tuple{200000, false, std::string("tay")}));
  ASSERT_TRUE(DatCapsTay("llama-x", 32000, std::nullopt).ok());
  EXPECT_EQ(ThongSoModel("llama-x").Ctx, 32000);
  EXPECT_EQ(testutil::modeOf(capsTayPath()), 0644u);
  auto f = nlohmann::json::parse(readAll(capsTayPath()));
  EXPECT_EQ(f, (nlohmann::json{{"claude-x", {{"anh", false}}}, {"llama-x", {{"ctx", 32000}}}}));
  ASSERT_TRUE(DatCapsTay("claude-x", 0, std::nullopt).ok());
  EXPECT_FALSE(nlohmann::json::parse(readAll(capsTayPath())).contains("claude-x"));
  EXPECT_EQ(ThongSoModel("claude-x").Anh, true);
  EXPECT_FALSE(DatCapsTay("  ", 5, true).ok());

  // A hand-set file that is there but broken is never written over.
  writeAll(capsTayPath(), "{broken");
  EXPECT_FALSE(DatCapsTay("llama-x", 64000, std::nullopt).ok());
  EXPECT_EQ(readAll(capsTayPath()), "{broken");
}

TEST_F(CpaCaps, APlaylistTakesItsSmallestKnownWindowAndItsCeiling) {
  keys({"claude-sonnet-4", "gemini-2.5-flash", "llama-x"});
  const std::string both = playlistOf({"key:k1", "key:k2"});
  CapsPL c = CapsPlaylist(both);
  EXPECT_EQ((std::tuple{c.TranThat, c.Max, c.Ctx, c.Tran}), (std::tuple{200000, 180000, 128000, 128000}));
  EXPECT_TRUE(c.Anh && c.AnhTatCa && !c.AnhMotPhan && c.BietHet);
  EXPECT_FALSE(c.Audio) << "claude takes no audio";
  EXPECT_EQ(c.ModelNho, "claude-sonnet-4");
  EXPECT_EQ(KepTranCtx(both, 180000), kKhongTran);
  EXPECT_EQ(KepTranCtx(both, 179999), 179999);
  EXPECT_EQ(KepTranCtx("pl-gone00", 5000), 5000);

  SuaPL s;
  s.TranCtx = kKhongTran;
  ASSERT_TRUE(SuaPlaylist(both, s, -1).ok());
  EXPECT_EQ(CapsPlaylist(both).Ctx, 180000);

  const std::string unknown = playlistOf({"key:k3"});
  CapsPL u = CapsPlaylist(unknown);
  EXPECT_EQ((std::tuple{u.TranThat, u.Max, u.BietHet, u.Anh}), (std::tuple{128000, 128000, false, false}));
  ASSERT_EQ(u.NguonLa.size(), 1u);
  auto j = capsPLJSON(u);
  EXPECT_TRUE(j.contains("nguon_la"));
  EXPECT_FALSE(capsPLJSON(c).contains("nguon_la"));

  const std::string mixed = playlistOf({"key:k1", "key:k3"});
  CapsPL mx = CapsPlaylist(mixed);
  EXPECT_TRUE(mx.Anh && !mx.AnhTatCa && mx.AnhMotPhan);
  EXPECT_TRUE(NguonDocAnh(mixed));
  EXPECT_FALSE(NguonDocAnh(unknown));
  EXPECT_FALSE(NguonDocAnh("pl-gone00"));
  CapsPL none = CapsPlaylist("pl-gone00");
  EXPECT_EQ((std::tuple{none.Ctx, none.Max, none.BietHet}), (std::tuple{128000, 128000, false}));

  // The image filter keeps only members whose model reads images.
  std::vector<ThanhVien> tvs = khoThanhVien();
  std::vector<std::string> got;
  for (const auto& tv : locCo(tvs, CoPL{true, ""})) got.push_back(tv.Ma);
  EXPECT_EQ(got, (std::vector<std::string>{"key:k1", "key:k2"}));

  // Members no larger than a given one's window.
  EXPECT_EQ(TienToKhongLonHon(both, MaNgan("key:k1")), (std::set<std::string>{MaNgan("key:k1")}));
  EXPECT_EQ(TienToKhongLonHon(both, MaNgan("key:k2")), (std::set<std::string>{MaNgan("key:k1"), MaNgan("key:k2")}));
  EXPECT_EQ(TienToKhongLonHon(both, "tk-99999999"), (std::set<std::string>{"tk-99999999"}));
  EXPECT_EQ(CtxCuaTienTo(MaNgan("key:k2")), 1048576);
  EXPECT_EQ(CtxCuaTienTo("tk-99999999"), 0);
}

TEST_F(CpaCaps, TheJobRegistriesPickTheCheapestAcceptableModelOfEachSource) {
  struct Case {
    std::vector<std::string> models;
    const char* want;  // "" for none
  };
  const ZidoriModels mem = DanhSachZidori();
  const Case memCases[] = {
      {{"claude-sonnet-4", "gemini-2.5-pro", "gpt-5-nano"}, "gpt-5-nano"},
      {{"gpt-4o-mini", "foo:free"}, "foo:free"},
      {{"tk-1a2b3c4d/gemini-3-flash"}, "tk-1a2b3c4d/gemini-3-flash"},
      {{"claude-haiku-4", "llama-x"}, ""},
      {{}, ""},
  };
  for (const auto& c : memCases) {
    auto [best, ok] = mem.ModelReNhat(c.models);
    EXPECT_EQ(ok ? best : "", c.want) << nlohmann::json(c.models).dump();
  }
  const std::pair<const char*, const char*> pats[] = {
      {"*", ""}, {"a*", "abc"}, {"*b", "ab"}, {"*x*", "axb"}, {"a*c*e", "abcde"}};
  for (const auto& [p, n] : pats) EXPECT_TRUE(khopMau(p, n)) << p << " " << n;
  EXPECT_FALSE(khopMau("a*c*e", "abdc"));
  EXPECT_FALSE(khopMau("ab*ba", "aba")) << "the two ends may not overlap";

  // Sources: an API key without the image capability takes only ":free"
  // models; with it declared and nothing offered, a model of its provider.
  writeAll(apiKeysPath(), R"([{"id":"k1","provider":"openrouter","key":"sk-or-a","model":"gpt-4o-mini"},
                              {"id":"k2","provider":"gemini","key":"AIza-b","model":""}])");
  writeAll(rotatePath(), R"({"owner_models":{"openai":["gpt-5-nano","gpt-4o-mini"]},
                             "key_models":{"k1":"google/gemma-4-31b-it:free"},"key_caps":{"k2":["doc-hinh"]}})");
  const RotateState r = loadRotate();
  std::vector<ThanhVien> tvs = khoThanhVien();
  ASSERT_EQ(tvs.size(), 2u);
  const ZidoriModels img = DanhSachDocHinh();
  EXPECT_EQ(modelDocHinhCuaTV(img, r, tvs[0]).value_or("-"), "google/gemma-4-31b-it:free");
  EXPECT_EQ(modelDocHinhCuaTV(img, r, tvs[1]).value_or("-"), "gemini-3.1-flash-lite");
  ThanhVien chatgpt;
  chatgpt.Ma = "codex-a@x.com.json";
  chatgpt.Loai = "acc";
  chatgpt.Owner = "openai";
  EXPECT_FALSE(modelZidoriCuaTV(mem, r, chatgpt)) << "ChatGPT accounts do no memory work";
  EXPECT_EQ(modelDocHinhCuaTV(img, r, chatgpt).value_or("-"), "gpt-4o-mini");
  // The presets follow: k1 reads images for the image job, k2 too.
  NapPL n = NapPlaylists();
  for (const auto& p : n.playlists)
    if (p.ID == "pl-preset-doc-hinh") {
      ASSERT_EQ(p.Muc.size(), 2u);
      EXPECT_EQ(modelPL(p, NguonModel{tvs[0], "gpt-4o-mini"}), "google/gemma-4-31b-it:free");
    }

  // A private file wins when it parses; a broken one is passed over.
  writeAll(zidoriModelsTepRieng(), R"({"v":1,"uu_tien":["  Gemini-3-Flash "]})");
  EXPECT_EQ(DanhSachZidori().UuTien, (std::vector<std::string>{"gemini-3-flash"}));
  for (const char* bad : {R"({"v":2,"uu_tien":["a"]})", R"({"v":1,"loai":["a"]})", "", "\xEF\xBB\xBF "}) {
    writeAll(zidoriModelsTepRieng(), bad);
    EXPECT_EQ(DanhSachZidori().UuTien.front(), "gemini-3.1-flash-lite") << bad;
  }
}

// The host's tasks as a test holds them: started only when the test says.
struct TasksHeld final : ChayNen {
  std::vector<std::function<void()>> held;
  void chay(std::function<void()> fn) override { held.push_back(std::move(fn)); }
  void runAll() {
    auto run = std::move(held);
    held.clear();
    for (auto& fn : run) fn();
  }
};

TEST_F(CpaCaps, TheCatalogueRefreshesInTheHostsTasksOnceWhenDueAndNeverAfterStop) {
  int fetched = 0;
  datCapFetch([&]() -> Result<std::string> {
    ++fetched;
    return std::string(R"({"data":[{"id":"vendor/fresh-model","context_length":64000}]})");
  });
  TasksHeld tasks;
  CapsNen caps(tasks);
  caps.LamMoiCapsNen();
  caps.LamMoiCapsNen();
  ASSERT_EQ(tasks.held.size(), 1u) << "one refresh at a time";
  EXPECT_EQ(ThongSoModel("fresh-model").Nguon, "macdinh") << "the lookup does not wait for it";
  tasks.runAll();
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(ThongSoModel("fresh-model").Ctx, 64000);
  EXPECT_TRUE(fs::exists(capsCachePath()));
  (void)caps.CapsPlaylist("pl-gone00");
  EXPECT_TRUE(tasks.held.empty()) << "refreshed less than a day ago";

  quenCapsDaNap();
  fs::remove(capsCachePath());
  caps.dung();
  (void)caps.CapsPlaylist("pl-gone00");
  EXPECT_TRUE(tasks.held.empty()) << "nothing starts once stopped";
  datCapFetch(nullptr);
}

TEST_F(CpaCaps, AnInstalledRegistryRefreshesInItsHostsTasksAndLeavesWithItsInstaller) {
  const std::string shipped = DanhSachZidori().UuTien.front();
  TasksHeld tasks;
  int asked = 0;
  {
    RegistryCaiDat cai(
        tasks,
        [&] {
          ++asked;
          return std::string(R"({"v":1,"uu_tien":["reg-model"]})");
        },
        nullptr);
    EXPECT_EQ(DanhSachZidori().UuTien.front(), shipped) << "the first look answers before the fetch";
    EXPECT_EQ(DanhSachZidori().UuTien.front(), shipped);
    ASSERT_EQ(tasks.held.size(), 1u) << "one fetch at a time";
    tasks.runAll();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(DanhSachZidori().UuTien, (std::vector<std::string>{"reg-model"}));
    EXPECT_TRUE(tasks.held.empty()) << "fetched again only after five minutes";
    (void)DanhSachDocHinh();
    EXPECT_TRUE(tasks.held.empty()) << "the image registry has no function here";
  }
  (void)DanhSachZidori();
  EXPECT_TRUE(tasks.held.empty()) << "no fetch once the installer is gone";
  EXPECT_EQ(DanhSachZidori().UuTien.front(), shipped) << "and its list left with it";
}

}  // namespace
}  // namespace juv::cpa
