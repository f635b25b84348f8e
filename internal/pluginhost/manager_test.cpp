// The plug-ins folder as the manager keeps it: discovery, the state file,
// installation from package bytes, forced removal and the declared agents.
#include "internal/pluginhost/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agents/catalog.h"
#include "internal/pluginhost/testzip.h"

namespace juv::pluginhost {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;

std::string manifestOf(const std::string& id, const std::string& version, nlohmann::json extra = {}) {
  nlohmann::json m{{"id", id}, {"version", version}, {"ui_script", "app.js"}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m.dump();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-plughost-XXXXXX";
    root = mkdtemp(tmpl);
    dir = root + "/plugins";
    state = root + "/plugins_state.json";
    m = std::make_unique<Manager>(dir, state);
  }
  void TearDown() override {
    agents::SetExtra({});
    fs::remove_all(root);
  }
  void put(const std::string& folder, const std::string& manifest) {
    fs::create_directories(dir + "/" + folder);
    std::ofstream(dir + "/" + folder + "/manifest.json") << manifest;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& i : m->List()) out.push_back(i.manifest.ID);
    return out;
  }

  std::string root, dir, state;
  std::unique_ptr<Manager> m;
};

TEST_F(ManagerTest, DiscoveryReadsFoldersInNameOrderAndSkipsWhatIsNoAddon) {
  ASSERT_TRUE(m->Discover().ok()) << "a missing plug-ins folder is an empty one";
  EXPECT_TRUE(m->List().empty());
  put("zeta", manifestOf("zeta", "1.0.0"));
  put("alpha", manifestOf("alpha", "2.0.0"));
  put("noid", R"({"version":"1","ui_script":"a.js"})");
  put("noentry", R"({"id":"noentry"})");
  put("broken", "{");
  put("dup", manifestOf("alpha", "9.9.9"));  // sorts after "alpha": the first folder keeps the id
  put(".install-abc", manifestOf("left", "1"));
  put("x.old-123", manifestOf("left2", "1"));
  ASSERT_TRUE(m->Discover().ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(m->Tim("alpha")->manifest.Version, "2.0.0");
  EXPECT_FALSE(fs::exists(dir + "/.install-abc")) << "leftovers of a cut installation are removed";
  EXPECT_FALSE(fs::exists(dir + "/x.old-123"));
  EXPECT_TRUE(m->Co("zeta"));
  EXPECT_FALSE(m->Co("noid"));
  EXPECT_EQ(m->PluginDir("zeta").value_or(""), dir + "/zeta");
  auto ui = m->UIDir("zeta");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->first, dir + "/zeta/ui");
  EXPECT_EQ(ui->second, "app.js");
}

TEST_F(ManagerTest, ManifestKeysMatchWithoutLetterCase) {
  put("mixed", R"({"ID":"mixed","Version":"1.2","UI_Script":"x.js","Builtin":true})");
  ASSERT_TRUE(m->Discover().ok());
  auto i = m->Tim("mixed");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->manifest.Version, "1.2");
  EXPECT_TRUE(i->manifest.Builtin);
}

TEST_F(ManagerTest, EnabledStateIsSavedAndBuiltInsStayOn) {
  put("plain", manifestOf("plain", "1"));
  put("suite", manifestOf("suite", "1", {{"builtin", true}}));
  put("lõi", manifestOf("core", "1", {{"core", true}}));
  ASSERT_TRUE(m->Discover().ok());
  EXPECT_TRUE(m->Bat("plain")) << "an add-on without a saved state is on";
  ASSERT_TRUE(m->SetEnabled("plain", false).ok());
  EXPECT_EQ(m->SetEnabled("suite", false).error().msg, "không thể tắt module hệ thống");
  EXPECT_EQ(m->SetEnabled("core", false).error().msg, "không thể tắt module hệ thống");
  EXPECT_EQ(m->SetEnabled("nope", true).error().msg, "không tìm thấy plugin");
  auto saved = nlohmann::json::parse(std::ifstream(state));
  EXPECT_EQ(saved, (nlohmann::json{{"core", true}, {"plain", false}, {"suite", true}}));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A new manager reads it back; a built-in saved as off is still on.
  std::ofstream(state) << R"({"plain": false, "suite": false})";
  Manager again(dir, state);
  ASSERT_TRUE(again.Discover().ok());
  EXPECT_FALSE(again.Bat("plain"));
  EXPECT_TRUE(again.Bat("suite"));
  // An unreadable state file reads as empty: everything on.
  std::ofstream(state) << "không phải json";
  ASSERT_TRUE(again.Discover().ok());
  EXPECT_TRUE(again.Bat("plain"));
}

TEST_F(ManagerTest, InstallZipPlacesTheFolderUnderItsIdAndReplacesAnOlderCopy) {
  auto r = m->InstallZip(MakeZip({{"manifest.json", manifestOf("blog", "0.1.0")}, {"ui/app.js", "v1"}}));
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->ID, "blog");
  EXPECT_EQ(m->Tim("blog")->manifest.Version, "0.1.0");
  r = m->InstallZip(MakeZip({{"manifest.json", manifestOf("blog", "0.2.0")}, {"ui/new.js", "v2"}}));
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(m->Tim("blog")->manifest.Version, "0.2.0");
  EXPECT_FALSE(fs::exists(dir + "/blog/ui/app.js")) << "the old folder is replaced whole";
  EXPECT_TRUE(fs::exists(dir + "/blog/ui/new.js"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "blog") << "no staging or old folder stays behind";
}

TEST_F(ManagerTest, InstallZipRefusesBadPackages) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"not a zip", "PK không phải zip", "artifact không phải zip hợp lệ: "},
      {"no manifest", MakeZip({{"ui/app.js", "x"}}), "artifact thiếu manifest hợp lệ: "},
      {"manifest without id", MakeZip({{"manifest.json", R"({"ui_script":"a.js"})"}}),
       "artifact thiếu manifest hợp lệ: manifest thiếu trường id"},
      {"id climbing out", MakeZip({{"manifest.json", manifestOf("../evil", "1")}}),
       "artifact thiếu manifest hợp lệ: id \"../evil\" không hợp lệ"},
      {"id with capitals", MakeZip({{"manifest.json", manifestOf("Blog", "1")}}),
       "artifact thiếu manifest hợp lệ: id \"Blog\" không hợp lệ"},
      {"reserved agent id",
       MakeZip({{"manifest.json", manifestOf("myaddon", "1", {{"agent", {{"id", "claude"}, {"commands", {"x"}}}}})}}),
       "agent id \"claude\" trùng/dành cho agent của JUV"},
      {"entry escaping the folder", MakeZip({{"manifest.json", manifestOf("esc", "1")}, {"../../outside.txt", "x"}}),
       "artifact không phải zip hợp lệ: "},
  };
  for (const auto& c : cases) {
    auto r = m->InstallZip(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().msg.substr(0, c.want.size()), c.want) << c.name << ": " << r.error().msg;
  }
  EXPECT_FALSE(fs::exists(root + "/outside.txt"));
  EXPECT_FALSE(fs::exists(dir + "/outside.txt"));
  EXPECT_TRUE(m->List().empty());
  for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(ManagerTest, ForceUninstallRemovesOnlyThatFolderAndNeverFollowsALink) {
  put("suite", manifestOf("suite", "1", {{"builtin", true}}));
  put("core", manifestOf("core", "1", {{"core", true}}));
  // An add-on folder that is a link to a folder outside the plug-ins folder.
  fs::create_directories(root + "/elsewhere");
  std::ofstream(root + "/elsewhere/manifest.json") << manifestOf("linked", "1");
  std::ofstream(root + "/elsewhere/keep.txt") << "giữ";
  fs::create_directories(dir);
  fs::create_directory_symlink(root + "/elsewhere", dir + "/linked");
  ASSERT_TRUE(m->Discover().ok());
  ASSERT_TRUE(m->Co("linked"));

  EXPECT_TRUE(m->ForceUninstall("suite").ok()) << "built-in add-ons go when forced";
  EXPECT_FALSE(fs::exists(dir + "/suite"));
  EXPECT_EQ(m->ForceUninstall("core").error().msg, "không thể tắt module hệ thống");
  EXPECT_EQ(m->ForceUninstall("nope").error().msg, "không tìm thấy plugin");
  EXPECT_TRUE(m->ForceUninstall("linked").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/linked")));
  EXPECT_TRUE(fs::exists(root + "/elsewhere/keep.txt")) << "the link's target is left alone";
  EXPECT_EQ(ids(), (std::vector<std::string>{"core"}));
}

TEST_F(ManagerTest, DeclaredAgentsOfSwitchedOnAddonsReachTheCatalogue) {
  put("my", manifestOf("my", "1",
                       {{"agent",
                         {{"id", "myagent"},
                          {"name", "My Agent"},
                          {"commands", {"mycli"}},
                          {"new_args", {"--session", "{{SID}}"}},
                          {"node_min", 22}}}}));
  put("bad", manifestOf("bad", "1", {{"agent", {{"id", "claude"}, {"commands", {"x"}}}}}));
  ASSERT_TRUE(m->Discover().ok());
  auto e = agents::ExtraByID("myagent");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->AddonID, "my");
  EXPECT_EQ(e->spec.Commands, std::vector<std::string>{"mycli"});
  EXPECT_EQ(e->Phien.NewArgs, (std::vector<std::string>{"--session", "{{SID}}"}));
  EXPECT_EQ(e->Phien.NodeMin, "22");
  EXPECT_FALSE(m->Co("bad")) << "an add-on whose agent fails the checks is left out";
  EXPECT_EQ(m->LoiNap()["bad"], "agent id \"claude\" trùng/dành cho agent của JUV");
  EXPECT_FALSE(agents::ExtraByID("claude").has_value() && agents::ExtraByID("claude")->AddonID == "bad");

  ASSERT_TRUE(m->SetEnabled("my", false).ok());
  EXPECT_FALSE(agents::ExtraByID("myagent")) << "a switched-off add-on's agent is withdrawn";
}

TEST_F(ManagerTest, CallsAnswerNotFoundUntilTheAddonHostRunsThem) {
  put("blog", manifestOf("blog", "1"));
  ASSERT_TRUE(m->Discover().ok());
  for (const char* id : {"blog", "nope"}) {
    auto r = m->Invoke(id, "help", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(KindNotFound));
    EXPECT_EQ(r.error().msg, "không tìm thấy plugin");
    EXPECT_EQ(m->InvokeSettings(id, "check", nullptr).error().msg, "không tìm thấy plugin");
  }
}

}  // namespace
}  // namespace juv::pluginhost
