// Playlists over real files in a throw-away HOME: the file with its
// revision, presets and the default playlist following the store, edits,
// rests and the views; and the turns that pick a source for a call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/cpa/cpa_testutil.h"
#include "pkg/cpa/luot.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::writeAll;

class CpaPL : public testutil::TempHome {
 protected:
  // Gemini keys g1 < g2 < g3 by id.
  void keys(int n = 3) {
    nlohmann::json ks = nlohmann::json::array();
    for (int i = 1; i <= n; ++i)
      ks.push_back({{"id", "g" + std::to_string(i)},
                    {"provider", "gemini"},
                    {"key", "AIza-test-key-" + std::to_string(i)},
                    {"model", "gemini-2.5-flash"}});
    writeAll(apiKeysPath(), ks.dump());
  }
  static std::vector<std::string> ids(const NapPL& n) {
    std::vector<std::string> out;
    for (const auto& p : n.playlists) out.push_back(p.ID);
    return out;
  }
  static std::vector<std::string> muc(const Playlist& p) {
    std::vector<std::string> out;
    for (const auto& m : p.Muc) out.push_back(m.Ma);
    return out;
  }
  static const Playlist& pl(const NapPL& n, const std::string& id) {
    for (const auto& p : n.playlists)
      if (p.ID == id) return p;
    throw std::runtime_error("no playlist " + id);
  }
  nlohmann::json view() { return nlohmann::json::parse(PlaylistChoGiaoDien(khoCoModel(khoThanhVien())).dump()); }
  static nlohmann::json viewOf(const nlohmann::json& v, const std::string& id) {
    for (const auto& p : v["playlists"])
      if (p["id"] == id) return p;
    return nullptr;
  }
  // A user playlist A = [g1, g2] made through the edits.
  std::string playlistA(const std::string& cheDo = "sticky", int nghiS = 900) {
    auto a = TaoPlaylist("A", -1);
    EXPECT_TRUE(a.ok());
    SuaPL s;
    s.CoMuc = true;
    s.Muc = {{"key:g1", false}, {"key:g2", false}};
    s.CheDo = cheDo;
    s.NghiS = nghiS;
    EXPECT_TRUE(SuaPlaylist(a->ID, s, -1).ok());
    return a->ID;
  }
};

using CpaPLTep = CpaPL;

TEST_F(CpaPLTep, FirstLoadWritesDefaultAndPresetsAndFollowsTheStore) {
  keys();
  NapPL n = NapPlaylists();
  EXPECT_EQ(n.rev, 1);
  EXPECT_EQ(n.hoatDong, "pl-macdinh");
  EXPECT_EQ(ids(n), (std::vector<std::string>{"pl-macdinh", "pl-preset-web", "pl-preset-chatgpt",
                                              "pl-preset-antigravity", "pl-preset-apikey", "pl-preset-juvmem",
                                              "pl-preset-doc-hinh", "pl-preset-opencode"}));
  const std::vector<std::string> g{"key:g1", "key:g2", "key:g3"};
  EXPECT_EQ(muc(pl(n, "pl-macdinh")), g);
  EXPECT_EQ(muc(pl(n, "pl-preset-apikey")), g);
  EXPECT_TRUE(muc(pl(n, "pl-preset-web")).empty());
  EXPECT_EQ(testutil::modeOf(playlistPath()), 0644u);
  std::string raw = readAll(playlistPath());
  EXPECT_EQ(raw.back(), '}');
  // A second load changes nothing and writes nothing.
  EXPECT_EQ(NapPlaylists().rev, 1);
}

TEST_F(CpaPLTep, NoSourceGivesPresetsOnlyAndWritesNothing) {
  NapPL n = NapPlaylists();
  EXPECT_EQ(n.rev, 0);
  EXPECT_EQ(n.playlists.size(), 7u);
  EXPECT_FALSE(fs::exists(playlistPath()));
}

TEST_F(CpaPLTep, BrokenFileIsKeptAsideAndRebuilt) {
  keys();
  writeAll(playlistPath(), R"({"rev":"x"})");
  NapPL n = NapPlaylists();
  EXPECT_EQ(n.rev, 1);
  int baks = 0;
  for (const auto& e : fs::directory_iterator(stateDir())) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, std::regex(R"(playlists\.json\.bak-\d{8}-\d{6})"))) {
      ++baks;
      EXPECT_EQ(readAll(e.path().string()), R"({"rev":"x"})");
    }
  }
  EXPECT_EQ(baks, 1);
  EXPECT_EQ(NapPlaylists().rev, 1);
}

TEST_F(CpaPLTep, UnreadableFileIsNeverWrittenAndEditsAreRefused) {
  keys();
  fs::create_directories(playlistPath());
  NapPL n = NapPlaylists();
  EXPECT_EQ(n.rev, 0);
  EXPECT_TRUE(n.playlists.empty());
  auto r = TaoPlaylist("A", -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "playlists.json chưa dùng được — thử lại sau");
  EXPECT_TRUE(fs::is_directory(playlistPath()));
}

TEST_F(CpaPLTep, OneCallReadsTheFileOnceAndSeesItsOwnEdits) {
  keys();
  const std::string a = playlistA();
  // Another writer renames A in the file itself.
  auto renameInFile = [&](const std::string& ten) {
    auto j = nlohmann::json::parse(readAll(playlistPath()));
    for (auto& p : j["playlists"])
      if (p["id"] == a) p["ten"] = ten;
    writeAll(playlistPath(), j.dump());
  };
  {
    PLMotLan call;
    ASSERT_TRUE(timPL(a));
    renameInFile("A2");
    EXPECT_EQ(timPL(a)->Ten, "A") << "a call keeps the playlists it loaded first";
    EXPECT_EQ(timPL(a, khoThanhVien())->Ten, "A");
    EXPECT_EQ(ids(NapPlaylists()), ids(NapPlaylists(khoThanhVien())));
    {
      PLMotLan nested;
      EXPECT_EQ(timPL(a)->Ten, "A");
    }
    EXPECT_EQ(timPL(a)->Ten, "A") << "a nested call ending leaves the outer load";
    SuaPL s;
    s.Ten = "A3";
    ASSERT_TRUE(SuaPlaylist(a, s, -1).ok());
    EXPECT_EQ(timPL(a)->Ten, "A3") << "an edit of the call is seen by its next look";
    ASSERT_TRUE(TaoPlaylist("C", -1).ok());
    bool coC = false;
    for (const auto& p : NapPlaylists().playlists) coC = coC || p.Ten == "C";
    EXPECT_TRUE(coC);
    renameInFile("A4");
  }
  EXPECT_EQ(timPL(a)->Ten, "A4") << "outside a call every look reads the file";
  renameInFile("A5");
  EXPECT_EQ(timPL(a)->Ten, "A5");
}

TEST_F(CpaPLTep, ReadingNormalisesWhatTheFileHolds) {
  keys(1);
  writeAll(playlistPath(),
           "\xEF\xBB\xBF"
           R"({"v":7,"rev":4,"hoat_dong":"pl-aaaaaa","playlists":[
    {"id":"pl-aaaaaa","ten":"a","che_do":"Rotate","nghi_s":0,"muc":null},
    {"id":"pl-bbbbbb","ten":"b","che_do":"rotate","vong":false,"nghi_s":60,"muc":[]}]})");
  NapPL n = NapPlaylists();
  // The presets joined, so the file was written once more.
  EXPECT_EQ(n.rev, 5);
  const Playlist& a = pl(n, "pl-aaaaaa");
  EXPECT_EQ(a.CheDo, "sticky");
  EXPECT_EQ(a.NghiS, 900);
  EXPECT_TRUE(a.Muc.empty());
  EXPECT_TRUE(pl(n, "pl-bbbbbb").Vong);
  auto j = nlohmann::json::parse(readAll(playlistPath()));
  EXPECT_EQ(j["v"], 1);
  EXPECT_TRUE(j["playlists"][0]["muc"].is_array());
  // No default playlist is made for a file that never asked for one.
  EXPECT_EQ(ids(n)[0], "pl-aaaaaa");
}

TEST_F(CpaPLTep, EditWithoutSourcesMakesTheDefaultLate) {
  auto a = TaoPlaylist("A", -1);
  ASSERT_TRUE(a.ok());
  auto j = nlohmann::json::parse(readAll(playlistPath()));
  EXPECT_EQ(j["mac_dinh_da_tao"], false);
  keys(1);
  NapPL n = NapPlaylists();
  EXPECT_EQ(ids(n)[0], "pl-macdinh");
  EXPECT_EQ(n.hoatDong, a->ID);
  EXPECT_EQ(nlohmann::json::parse(readAll(playlistPath()))["mac_dinh_da_tao"], true);
}

using CpaPLSua = CpaPL;

TEST_F(CpaPLSua, EditsRefuseWhatTheyMustAndKeepTheRevision) {
  keys();
  EXPECT_EQ(TaoPlaylist("   ", -1).error().msg, "thiếu tên playlist");
  auto a = TaoPlaylist("A", -1);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(std::regex_match(a->ID, std::regex("pl-[0-9a-f]{6}")));
  NapPL n = NapPlaylists();
  EXPECT_EQ(ids(n)[1], a->ID);
  const int rev = n.rev;
  SuaPL ten;
  ten.Ten = "B";
  EXPECT_TRUE(SuaPlaylist(a->ID, ten, rev).ok());
  Status cu = SuaPlaylist(a->ID, ten, rev);
  EXPECT_TRUE(cu.error().is(ErrRevLech));
  EXPECT_EQ(cu.error().msg, kErrRevLech);
  EXPECT_EQ(XoaPlaylist("pl-preset-apikey", -1).error().msg, "playlist có sẵn, không xoá được");
  EXPECT_TRUE(XoaPlaylist("pl-preset-opencode", -1).error().is(ErrOpencodeKhoa));
  EXPECT_EQ(SuaPlaylist("pl-preset-apikey", ten, -1).error().msg,
            "preset tự theo kho nên không sửa được danh sách nguồn / tên; muốn tuỳ biến, nhân bản thành playlist "
            "riêng (playlist_nhan_ban)");
  SuaPL xoay;
  xoay.CheDo = "rotate";
  EXPECT_TRUE(SuaPlaylist("pl-preset-apikey", xoay, -1).ok());
  EXPECT_TRUE(pl(NapPlaylists(), "pl-preset-apikey").Vong);
  EXPECT_TRUE(ChonPlaylist("pl-preset-opencode", -1).ok());
  EXPECT_EQ(XoaPlaylist("pl-zzzzzz", -1).error().msg, "không có playlist pl-zzzzzz");
  // Deleting the active playlist makes the first one active.
  ASSERT_TRUE(ChonPlaylist(a->ID, -1).ok());
  ASSERT_TRUE(XoaPlaylist(a->ID, -1).ok());
  EXPECT_EQ(NapPlaylists().hoatDong, "pl-macdinh");
}

TEST_F(CpaPLSua, MembersTakenOutStayOutOfAnAutomaticPlaylist) {
  keys();
  const int rev = NapPlaylists().rev;
  SuaPL s;
  s.CoMuc = true;
  s.Muc = {{"key:g2", true}, {"", false}, {"key:g2", false}, {"key:g3", false}};
  ASSERT_TRUE(SuaPlaylist("pl-macdinh", s, rev).ok());
  NapPL n = NapPlaylists();
  EXPECT_EQ(muc(pl(n, "pl-macdinh")), (std::vector<std::string>{"key:g2", "key:g3"}));
  EXPECT_TRUE(pl(n, "pl-macdinh").Muc[0].TamDung);
  EXPECT_EQ(pl(n, "pl-macdinh").DaBo, (std::vector<std::string>{"key:g1"}));
  keys(4);
  NapPL n2 = NapPlaylists();
  EXPECT_EQ(n2.rev, n.rev + 1);
  EXPECT_EQ(muc(pl(n2, "pl-macdinh")), (std::vector<std::string>{"key:g2", "key:g3", "key:g4"}));
  EXPECT_EQ(muc(pl(n2, "pl-preset-apikey")), (std::vector<std::string>{"key:g1", "key:g2", "key:g3", "key:g4"}));
  // A deleted source leaves every playlist; one that is nowhere changes nothing.
  nlohmann::json ks = nlohmann::json::parse(readAll(apiKeysPath()));
  ks.erase(2);
  writeAll(apiKeysPath(), ks.dump());
  ASSERT_EQ(NapPlaylists().rev, n2.rev);
  BoKhoiMoiPlaylist("key:g3");
  NapPL n3 = NapPlaylists();
  EXPECT_EQ(n3.rev, n2.rev + 1);
  EXPECT_EQ(muc(pl(n3, "pl-macdinh")), (std::vector<std::string>{"key:g2", "key:g4"}));
  BoKhoiMoiPlaylist("key:none");
  EXPECT_EQ(NapPlaylists().rev, n3.rev);
}

TEST_F(CpaPLSua, DuplicatesReplacesFallbacksAndDestinations) {
  keys();
  writeAll(cpaAuthDir() + "/me@x.test.json", R"({"type":"codex","email":"me@x.test"})");
  auto ban = NhanBanPlaylist("pl-macdinh", " ", -1);
  ASSERT_TRUE(ban.ok());
  EXPECT_EQ(ban->Ten, "Mặc định (bản của tôi)");
  EXPECT_FALSE(ban->TuDong);
  EXPECT_EQ(muc(*ban), muc(pl(NapPlaylists(), "pl-macdinh")));
  EXPECT_EQ(NhanBanPlaylist("pl-preset-web", "", -1).error().msg,
            "preset web không có danh sách nguồn của kho để nhân bản");
  EXPECT_EQ(ThayNguonPlaylist(ban->ID, "key:g1", "key:g1", -1).error().msg, "nguồn mới đã có trong playlist");
  EXPECT_EQ(ThayNguonPlaylist(ban->ID, "key:none", "key:x", -1).error().msg, "không thấy nguồn cũ trong playlist");

  for (int i = 0; i < 501; ++i) GhiLui("pl-lui", "chat-" + std::to_string(i), "a", "b", "c");
  EXPECT_FALSE(LayLui("pl-lui", "chat-0"));
  EXPECT_TRUE(LayLui("pl-lui", "chat-500"));
  GhiLui("pl-lui", "", "a", "b", "c");
  EXPECT_FALSE(LayLui("pl-lui", ""));

  auto dich = NguonChupPL("pl-preset-chatgpt", khoThanhVien());
  ASSERT_TRUE(dich);
  EXPECT_EQ(*dich, (std::vector<std::string>{"openai||"}));
  EXPECT_EQ(
      *NguonChupPL("pl-preset-apikey", khoThanhVien()),
      (std::vector<std::string>{"gemini|gemini-2.5-flash|", "gemini|gemini-2.5-flash|", "gemini|gemini-2.5-flash|"}));
  EXPECT_FALSE(NguonChupPL("pl-none", khoThanhVien()));
  EXPECT_EQ(*NguonChupPL("pl-preset-opencode", {}), (std::vector<std::string>{"opencode"}));
}

TEST(CpaPLSpec, SpecsSplitFromTheEnd) {
  struct Row {
    const char* spec;
    const char* id;
    bool anh;
    const char* loai;
  } rows[] = {
      {"pl:abc#acc#anh", "abc", true, "acc"},  {"pl:abc#anh#key", "abc", true, "key"},
      {"pl:abc#key#acc", "abc", false, "key"}, {"abc#key", "abc", false, "key"},
      {"pl:x#anhx", "x#anhx", false, ""},      {"pl:x#ACC", "x#ACC", false, ""},
  };
  for (const auto& r : rows) {
    TachPL t = tachPL(r.spec);
    EXPECT_EQ(t.id, r.id) << r.spec;
    EXPECT_EQ(t.co.anh, r.anh) << r.spec;
    EXPECT_EQ(t.co.loai, r.loai) << r.spec;
  }
  EXPECT_EQ(IDPL("abc#key"), "");
  EXPECT_EQ(IDPL("pl:abc#key"), "abc");
  EXPECT_EQ(ThemCoAnh("pl:a#acc"), "pl:a#acc#anh");
  EXPECT_EQ(ThemCoAnh("pl:a#anh#acc"), "pl:a#anh#acc");
  EXPECT_EQ(TenTangPLLoai("a", "acc"), "pl:a#acc");
  EXPECT_EQ(TenTangPLLoai("a", "web"), "pl:a");
}

class CpaPLSpecTon : public CpaPL {};
TEST_F(CpaPLSpecTon, OnlyPlaylistsThatServeAreTiers) {
  keys();
  std::string a = playlistA();
  EXPECT_FALSE(TonTaiTangPL("pl:pl-preset-web"));
  EXPECT_FALSE(TonTaiTangPL("pl:pl-preset-opencode"));
  EXPECT_TRUE(TonTaiTangPL("pl:" + a));
  EXPECT_TRUE(TonTaiTangPL("pl:" + a + "#key"));
  EXPECT_FALSE(TonTaiTangPL(a));
}

using CpaPLNghi = CpaPL;

TEST_F(CpaPLNghi, RestsShowInTheViewAndEndWithThePlaylist) {
  keys();
  const std::string a = playlistA("sticky", 600);
  const auto truoc = PLClock::now();
  DanhDauNghiPL(a, MaNgan("key:g1"), 45);
  nlohmann::json p = viewOf(view(), a);
  ASSERT_FALSE(p.is_null());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(truoc.time_since_epoch()).count();
  EXPECT_GE(p["muc"][0]["nghi_den"].get<int64_t>(), now + 44);
  EXPECT_LE(p["muc"][0]["nghi_den"].get<int64_t>(), now + 47);
  EXPECT_FALSE(p["muc"][1].contains("nghi_den"));
  EXPECT_EQ(p["nhay_gan_nhat"]["ma"], "key:g1");
  // Not resting members are the one in use; g1 rests.
  EXPECT_EQ(p["muc"][1]["dang_dung"], true);
  EXPECT_EQ(p["muc"][0]["dang_dung"], false);
  auto tt = TrangThaiPL(a, khoThanhVien());
  ASSERT_TRUE(tt);
  EXPECT_EQ(tt->SoDungDuoc, 2);
  EXPECT_EQ(tt->SoNghi, 1);
  EXPECT_GE(tt->NghiSomS, 44);
  EXPECT_LE(tt->NghiSomS, 46);
  // A suggestion above the rest length never lengthens it; none rests for the playlist's length.
  DanhDauNghiPL(a, MaNgan("key:g2"), 3600);
  EXPECT_LE(dangNghi(a, "key:g2", PLClock::now()).value(), PLClock::now() + std::chrono::seconds(600));
  // Unknown playlist or short id: nothing recorded.
  DanhDauNghiPL("pl-none", MaNgan("key:g1"), 45);
  EXPECT_FALSE(nhayCuaPL("pl-none"));
  DanhDauNghiPL(a, "tk-00000000", 45);
  EXPECT_EQ(nhayCuaPL(a)->Ma, "key:g2");

  // A playlist whose id only begins with A's keeps its own rests.
  auto j = nlohmann::json::parse(readAll(playlistPath()));
  nlohmann::json b = j["playlists"][1];
  b["id"] = a + "0";
  j["playlists"].insert(j["playlists"].begin() + 2, b);
  writeAll(playlistPath(), j.dump());
  DanhDauNghiPL(a + "0", MaNgan("key:g1"), 45);
  ASSERT_TRUE(XoaPlaylist(a, -1).ok());
  EXPECT_FALSE(dangNghi(a, "key:g1", PLClock::now()));
  EXPECT_FALSE(nhayCuaPL(a));
  EXPECT_TRUE(dangNghi(a + "0", "key:g1", PLClock::now()));
  EXPECT_TRUE(nghiBatKy("key:g1", PLClock::now()));
}

TEST_F(CpaPLNghi, GoneAndPausedMembersInTheView) {
  keys();
  const std::string a = playlistA();
  SuaPL s;
  s.CoMuc = true;
  s.Muc = {{"key:g1", true}, {"key:g2", false}};
  ASSERT_TRUE(SuaPlaylist(a, s, -1).ok());
  keys(1);
  nlohmann::json p = viewOf(view(), a);
  EXPECT_EQ(p["muc"][1], (nlohmann::json{{"ma", "key:g2"}, {"tam_dung", false}, {"da_go", true}}));
  EXPECT_EQ(p["muc"][0]["dang_dung"], false);
  EXPECT_EQ(p["chua_co"], nlohmann::json::array());
  EXPECT_EQ(TrangThaiPL(a, khoThanhVien())->SoDungDuoc, 0);
  EXPECT_EQ(TienToTamDungPL(a), (std::set<std::string>{MaNgan("key:g1")}));
  EXPECT_TRUE(TienToTamDungPL("pl-none").empty());
  EXPECT_FALSE(TrangThaiPL("pl-none", khoThanhVien()));
}

using CpaLuot = CpaPL;

TEST_F(CpaLuot, StoreTurnsKeepTheirCursorsAndTheDefaultModel) {
  keys();
  writeAll(cpaAuthDir() + "/a@x.test.json", R"({"type":"gemini","email":"a@x.test"})");
  writeAll(cpaAuthDir() + "/b@x.test.json", R"({"type":"gemini","email":"b@x.test"})");
  ASSERT_TRUE(setAccountModel("a@x.test.json", "gemini-3-pro").ok());
  ASSERT_TRUE(setAccountModel("b@x.test.json", "gemini-3-pro").ok());
  LuotKho l({});
  NguonLuot c = l.XoayChoLuotLoaiModel("", "", "", nullptr);
  EXPECT_EQ(c.model, MaNgan("a@x.test.json") + "/gemini-3-pro");
  EXPECT_EQ(readCfg(congTuMoiTruong(std::getenv("JUV_CPA_PORT"))).Model, "gemini-3-pro");
  EXPECT_EQ(loadRotate().Last, "a@x.test.json");
  // A sticky turn that keeps its source leaves the file as it was.
  auto inode = [] {
    struct stat st {};
    return ::stat(rotatePath().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto truocInode = inode();
  EXPECT_EQ(l.XoayChoLuotLoaiModel("", "", "", nullptr).model, c.model);
  EXPECT_EQ(inode(), truocInode);
  ASSERT_TRUE(saveBrainMode("rotate").ok());
  c = l.XoayChoLuotLoaiModel("acc", "gemini", "", nullptr);
  EXPECT_EQ(c.model, MaNgan("a@x.test.json") + "/gemini-3-pro");
  c = l.XoayChoLuotLoaiModel("acc", "gemini", "", nullptr);
  EXPECT_EQ(c.model, MaNgan("b@x.test.json") + "/gemini-3-pro");
  EXPECT_EQ(loadRotate().LastLoai.at("acc:gemini"), "b@x.test.json");
  // Another tier's cursor and the models set beside it all stay.
  EXPECT_EQ(loadRotate().Last, "a@x.test.json");
  EXPECT_EQ(loadRotate().AccModels.at("a@x.test.json"), "gemini-3-pro");

  // A model wish the alive set offers nowhere keeps every member.
  TapSong song{{MaNgan("key:g1"), {"x"}}, {MaNgan("key:g2"), {"x"}}, {MaNgan("key:g3"), {"x"}}};
  EXPECT_EQ(l.SoThanhVienLoaiModel("key", "", "gemini-9", &song), 3);
  song[MaNgan("key:g2")].insert("gemini-9");
  EXPECT_EQ(l.SoThanhVienLoaiModel("key", "", "gemini-9", &song), 1);
  // Jumps skip what the caller skips and, with all skipped, leave the cursor.
  std::set<std::string> bo{MaNgan("key:g1"), MaNgan("key:g2"), MaNgan("key:g3")};
  const std::string truoc = loadRotate().LastLoai["key"];
  EXPECT_TRUE(l.NhayBoQua("key", "", bo).model.empty());
  EXPECT_EQ(loadRotate().LastLoai["key"], truoc);
}

TEST_F(CpaLuot, TheStoreListFollowsItsFilesAndAsksForMissingModelsUntilTheProxyNamesSome) {
  writeAll(apiKeysPath(), R"([{"id":"g1","provider":"gemini","key":"AIza-test-key-1"}])");
  int asked = 0;
  std::vector<DongModel> rows;
  LuotKho l([&] {
    ++asked;
    return rows;
  });
  auto modelOf = [&] { return l.modelCuaTV(khoThanhVien().at(0)); };
  EXPECT_EQ(modelOf(), "");
  EXPECT_EQ(modelOf(), "");
  EXPECT_EQ(asked, 2) << "a proxy list that named nothing is asked again";
  rows = {{"gemini-2.5-flash", "gemini"}};
  EXPECT_EQ(modelOf(), "gemini-2.5-flash");
  EXPECT_EQ(modelOf(), "gemini-2.5-flash");
  EXPECT_EQ(asked, 3) << "once it named some, the list is kept";
  ASSERT_TRUE(suaRotate([](RotateState& r) {
                r.KeyModels["g1"] = "gemini-3-flash";
                return Status::Ok();
              }).ok());
  EXPECT_EQ(modelOf(), "gemini-3-flash") << "the rotation state's model";
  writeAll(apiKeysPath(), R"([{"id":"g1","provider":"gemini","key":"AIza-test-key-1"},)"
                          R"({"id":"g2","provider":"gemini","key":"AIza-test-key-2","model":"gemini-x"}])");
  EXPECT_EQ(l.khoModel().size(), 2u) << "a changed key file is read again";
  EXPECT_EQ(l.modelCuaTV(khoThanhVien().at(1)), "gemini-x");
}

TEST_F(CpaLuot, PlaylistTurnsRotateRestAndPassMembersWithoutModel) {
  keys();
  LuotKho l({});
  const std::string a = playlistA("rotate", 600);
  const std::string tang = "pl:" + a;
  EXPECT_EQ(l.XoayChoLuotLoaiModel("", tang, "", nullptr).model, MaNgan("key:g1") + "/gemini-2.5-flash");
  EXPECT_EQ(l.XoayChoLuotLoaiModel("", tang, "", nullptr).model, MaNgan("key:g2") + "/gemini-2.5-flash");
  EXPECT_EQ(dangCuaPL(a), "key:g2");
  nlohmann::json p = viewOf(view(), a);
  EXPECT_EQ(p["muc"][1]["dang_dung"], true);
  EXPECT_EQ(p["muc"][0]["dang_dung"], false);
  // A resting member is passed over; with every one resting, "vong" takes them still.
  DanhDauNghiPL(a, MaNgan("key:g1"), 60);
  EXPECT_EQ(l.XoayChoLuotLoaiModel("", tang, "", nullptr).model, MaNgan("key:g2") + "/gemini-2.5-flash");
  DanhDauNghiPL(a, MaNgan("key:g2"), 60);
  EXPECT_FALSE(l.XoayChoLuotLoaiModel("", tang, "", nullptr).model.empty());
  // A jump with every member skipped finds none; with cho_lui off it never jumps.
  std::set<std::string> bo{MaNgan("key:g1"), MaNgan("key:g2")};
  EXPECT_TRUE(l.NhayBoQua("", tang, bo).model.empty());
  SuaPL s;
  s.ChoLui = false;
  ASSERT_TRUE(SuaPlaylist(a, s, -1).ok());
  EXPECT_TRUE(l.NhayBoQua("", tang, {}).model.empty());

  // A member without a model is counted but never chosen.
  nlohmann::json ks = nlohmann::json::parse(readAll(apiKeysPath()));
  ks[0]["model"] = "";
  ks[0]["provider"] = "zz";
  writeAll(apiKeysPath(), ks.dump());
  auto b = TaoPlaylist("B", -1);
  SuaPL sb;
  sb.CoMuc = true;
  sb.Muc = {{"key:g1", false}, {"key:g3", false}};
  ASSERT_TRUE(SuaPlaylist(b->ID, sb, -1).ok());
  EXPECT_EQ(l.SoThanhVienLoaiModel("", "pl:" + b->ID, "", nullptr), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l.XoayChoLuotLoaiModel("", "pl:" + b->ID, "", nullptr).model, MaNgan("key:g3") + "/gemini-2.5-flash");
    EXPECT_EQ(l.NhayBoQua("", "pl:" + b->ID, {}).model, MaNgan("key:g3") + "/gemini-2.5-flash");
  }
  // A kind filter keeps only that kind.
  EXPECT_EQ(l.SoThanhVienLoaiModel("", "pl:" + b->ID + "#acc", "", nullptr), 0);
}

TEST_F(CpaLuot, ContinuedChatTurnsStayAndRecordTheirFallback) {
  keys();
  LuotKho l({});
  const std::string a = playlistA("rotate", 600);
  const std::string tang = "pl:" + a;
  const NguonLuot moi = l.XoayChoLuotLoaiModel("", tang, "", nullptr, "c1", false);
  EXPECT_EQ(l.XoayChoLuotLoaiModel("", tang, "", nullptr, "c1", true).nhan, moi.nhan);
  DanhDauNghiPL(a, TienToCua(l.XoayChoLuotLoaiModel("", tang, "", nullptr, "c1", true).model), 60);
  NguonLuot sau = l.XoayChoLuotLoaiModel("", tang, "", nullptr, "c1", true);
  auto lui = LayLui(a, "c1");
  ASSERT_TRUE(lui);
  EXPECT_EQ(lui->LyDo, "nguồn đang nghỉ");
  EXPECT_EQ(lui->Sang, sau.nhan);
  (void)l.XoayChoLuotLoaiModel("", tang, "", nullptr, "c1", false);
  EXPECT_FALSE(LayLui(a, "c1"));
  // Forcing the next turn: the forced member serves next.
  DatLuotKe(khoCoModel(khoThanhVien()), a, "key:g1");
  EXPECT_EQ(l.XoayChoLuotLoaiModel("", tang, "", nullptr).model, MaNgan("key:g1") + "/gemini-2.5-flash");
}

}  // namespace
}  // namespace juv::cpa
