#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agentstore/store.h"

namespace juv::agentstore {
namespace {

namespace fs = std::filesystem;

class ToolKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-toolkeys-XXXXXX";
    dir = mkdtemp(tmpl);
    auto s = Store::OpenFile(dir + "/agents.db");
    ASSERT_TRUE(s.ok()) << s.error().msg;
    store = std::move(s.value());
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Store> store;
};

bool isHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST_F(ToolKeys, NewKeysAreRandomAndShownOnce) {
  auto a = store->ToolKeyThem("  Báo cáo  ", {" tts ", "", "  ", "media"});
  ASSERT_TRUE(a.ok()) << a.error().msg;
  auto b = store->ToolKeyThem("Khác", {});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->ID.size(), 16u);
  EXPECT_TRUE(isHex(a->ID));
  EXPECT_EQ(a->Khoa.size(), 56u);
  EXPECT_EQ(a->Khoa.rfind("juvtool_", 0), 0u);
  EXPECT_TRUE(isHex(a->Khoa.substr(8)));
  EXPECT_NE(a->ID, b->ID);
  EXPECT_NE(a->Khoa, b->Khoa);
  EXPECT_EQ(a->Ten, "Báo cáo");
  EXPECT_EQ(a->Tools, (std::vector<std::string>{"tts", "media"}));
  EXPECT_TRUE(a->Bat);
  EXPECT_EQ(a->SoLan, 0);

  // The file holds a digest, never the key; lists show a masked prefix.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(store->db(), "SELECT khoa FROM tool_keys", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string col = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    EXPECT_EQ(col.find(a->Khoa), std::string::npos);
    EXPECT_EQ(col.find(a->Khoa.substr(8)), std::string::npos);
  }
  sqlite3_finalize(st);
  auto list = store->ToolKeyDanhSach();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& k : *list) {
    EXPECT_EQ(k.Khoa.size(), 12u + 3u) << k.Khoa;  // prefix and "…"
    EXPECT_EQ(k.Khoa.rfind("juvtool_", 0), 0u);
  }
  EXPECT_FALSE(list->front().ToJSON().contains("playlist"));
}

TEST_F(ToolKeys, BlankNameAddsNothing) {
  auto k = store->ToolKeyThem("   ", {"tts"});
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().msg, "thiếu tên app");
  EXPECT_TRUE(store->ToolKeyDanhSach()->empty());
}

TEST_F(ToolKeys, LookupByKeyText) {
  auto k = *store->ToolKeyThem("App", {});
  auto found = store->ToolKeyTheoKhoa("  " + k.Khoa + "\n");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->ID, k.ID);
  EXPECT_TRUE(IsNotFound(store->ToolKeyTheoKhoa("").error()));
  EXPECT_TRUE(IsNotFound(store->ToolKeyTheoKhoa(k.Khoa.substr(0, 55)).error()));
  std::string upper = k.Khoa;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsNotFound(store->ToolKeyTheoKhoa(upper).error()));
  // The masked form a list shows is not a key.
  EXPECT_TRUE(IsNotFound(store->ToolKeyTheoKhoa(store->ToolKeyDanhSach()->front().Khoa).error()));
  // A disabled key is still found; what it may do is the caller's rule.
  ASSERT_TRUE(store->ToolKeyBat(k.ID, false).ok());
  found = store->ToolKeyTheoKhoa(k.Khoa);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->Bat);
}

TEST_F(ToolKeys, PermissionRule) {
  ToolKey k;
  k.Bat = false;
  EXPECT_FALSE(k.ChoPhep("tts"));
  k.Bat = true;
  EXPECT_TRUE(k.ChoPhep("anything"));
  k.Tools = {"tts"};
  EXPECT_TRUE(k.ChoPhep("tts"));
  EXPECT_FALSE(k.ChoPhep("TTS"));
  EXPECT_FALSE(k.ChoPhep("media"));
}

// Among many keys each finds its own row, and a row an older version left
// holding the key itself (no digest) is still found by it.
TEST_F(ToolKeys, LookupAmongManyAndOlderRows) {
  std::vector<ToolKey> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(*store->ToolKeyThem("App " + std::to_string(i), {}));
  const std::string old = "juvtool_" + std::string(48, 'c');
  ASSERT_EQ(sqlite3_exec(store->db(),
                         ("INSERT INTO tool_keys (id, ten, khoa, tools, bat, tao, lan_cuoi, so_lan) VALUES "
                          "('cu', 'Cũ', '" +
                          old + "', '', 1, '2020-01-01T00:00:00Z', '', 0)")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& k : keys) {
    auto found = store->ToolKeyTheoKhoa(k.Khoa);
    ASSERT_TRUE(found.ok()) << k.Ten;
    EXPECT_EQ(found->ID, k.ID);
  }
  auto cu = store->ToolKeyTheoKhoa(old);
  ASSERT_TRUE(cu.ok());
  EXPECT_EQ(cu->ID, "cu");
  EXPECT_EQ(cu->Ten, "Cũ");
  // A key one character off matches neither form.
  EXPECT_TRUE(IsNotFound(store->ToolKeyTheoKhoa(old.substr(0, old.size() - 1) + "d").error()));
  // A deleted key stops matching at once.
  ASSERT_TRUE(store->ToolKeyXoa(keys[3].ID).ok());
  EXPECT_TRUE(IsNotFound(store->ToolKeyTheoKhoa(keys[3].Khoa).error()));
}

TEST_F(ToolKeys, CommaSplitsOnReload) {
  auto k = *store->ToolKeyThem("App", {"a,b"});
  EXPECT_EQ(k.Tools, std::vector<std::string>{"a,b"});
  EXPECT_EQ(store->ToolKeyTheoKhoa(k.Khoa)->Tools, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ToolKeys, PlaylistUsesSwitchAndDelete) {
  auto k = *store->ToolKeyThem("App", {});
  EXPECT_TRUE(IsNotFound(store->ToolKeyPlaylist("nope", "pl-abcdef").error()));
  ASSERT_TRUE(store->ToolKeyPlaylist(k.ID, "  pl-abcdef ").ok());
  auto got = *store->ToolKeyTheoKhoa(k.Khoa);
  EXPECT_EQ(got.Playlist, "pl-abcdef");
  EXPECT_EQ(got.ToJSON()["playlist"], "pl-abcdef");
  ASSERT_TRUE(store->ToolKeyPlaylist(k.ID, "").ok());
  EXPECT_FALSE(store->ToolKeyTheoKhoa(k.Khoa)->ToJSON().contains("playlist"));

  ASSERT_TRUE(store->ToolKeyDungRoi(k.ID).ok());
  ASSERT_TRUE(store->ToolKeyDungRoi(k.ID).ok());
  got = *store->ToolKeyTheoKhoa(k.Khoa);
  EXPECT_EQ(got.SoLan, 2);
  EXPECT_EQ(got.LanCuoi.size(), 20u);

  EXPECT_TRUE(store->ToolKeyBat("nope", true).ok());
  EXPECT_TRUE(store->ToolKeyXoa("nope").ok());
  ASSERT_TRUE(store->ToolKeyXoa(k.ID).ok());
  EXPECT_TRUE(store->ToolKeyDanhSach()->empty());
}

TEST(ToolKeyPieces, LocTenAndRandom) {
  EXPECT_EQ(locTen({" a ", "", "\t", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  auto r = chuoiNgauNhien(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 16u);
  EXPECT_EQ(khoaChe("short"), "short\u2026");
}

}  // namespace
}  // namespace juv::agentstore
