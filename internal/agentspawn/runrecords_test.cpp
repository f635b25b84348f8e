#include "internal/agentspawn/runrecords.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentspawn/ptysession.h"
#include "internal/fsx/fsx.h"

namespace juv::agentspawn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runrecords_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent-procs.json";
  }
  void TearDown() override {
    for (auto& p : ptys_) {
      p->Kill().ok();
      p->Wait().ok();
      p->Close().ok();
    }
    fs::remove_all(dir_);
  }

  // A program that shrugs off hang-up and termination, as a left agent may.
  platform::ProcID Start(const std::string& pass) {
    platform::PtyCommand c;
    c.path = "sh";
    c.argv = {"sh", "-c", "trap '' HUP TERM; while :; do sleep 1; done"};
    c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string(kTreeMarkPrefix) + pass};
    auto p = platform::Pty::Start(c, 24, 80);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return {};
    ptys_.push_back(std::move(*p));
    return ptys_.back()->Proc();
  }

  nlohmann::json Read() {
    auto d = fsx::DocFile(path_);
    return d.ok() ? nlohmann::json::parse(*d, nullptr, false) : nlohmann::json();
  }

  std::string dir_, path_;
  std::vector<std::unique_ptr<platform::Pty>> ptys_;
};

bool GoneWithin(const platform::ProcID& p, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (platform::ProcessIs(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(RunRecordsTest, EndsWhatTheRecordsNameAndNothingElse) {
  // What a previous host wrote, edited to name each case's process.
  using Edit = std::function<void(nlohmann::json & doc, nlohmann::json & rec)>;
  struct Case {
    const char* name;
    Edit edit;
    bool ends;
  } cases[] = {
      {"recorded", [](nlohmann::json&, nlohmann::json&) {}, true},
      {"only its mark is known (the id now names another process)",
       [](nlohmann::json&, nlohmann::json& r) { r["start"] = r["start"].get<uint64_t>() + 1; }, true},
      {"another start time and no mark",
       [](nlohmann::json&, nlohmann::json& r) {
         r["start"] = r["start"].get<uint64_t>() + 1;
         r["mark"] = "";
       },
       false},
      {"no start time and no mark",
       [](nlohmann::json&, nlohmann::json& r) {
         r.erase("start");
         r["mark"] = "";
       },
       false},
      {"fields of the wrong types",
       [](nlohmann::json&, nlohmann::json& r) {
         r["pid"] = std::to_string(r["pid"].get<int>());
         r["mark"] = 5;
       },
       false},
      {"another boot", [](nlohmann::json& d, nlohmann::json&) { d["boot"] = "khac"; }, false},
      {"a boot that is not text", [](nlohmann::json& d, nlohmann::json&) { d["boot"] = {1}; }, false},
      {"a file that is not JSON", [](nlohmann::json& d, nlohmann::json&) { d = "hỏng"; }, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string pass = "pass-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    platform::ProcID proc = Start(pass);
    ASSERT_GT(proc.pid, 0);
    {
      RunRecords recs;
      recs.SetPath(path_);
      recs.Add("7", proc, std::string(kTreeMarkPrefix) + pass);
    }
    auto doc = Read();
    ASSERT_EQ(doc["procs"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["procs"][0]["pid"], proc.pid);
    EXPECT_EQ(doc["boot"], platform::BootID());
    EXPECT_EQ(doc.dump().find(pass), std::string::npos) << "the pass itself is never kept";
    tc.edit(doc, doc.is_object() ? doc["procs"][0] : doc);
    std::string text = doc.is_string() ? doc.get<std::string>() : doc.dump();
    ASSERT_TRUE(fsx::GhiChac(path_, text, 0600).ok());

    EXPECT_EQ(EndLeftovers(path_) > 0, tc.ends);
    if (tc.ends) {
      EXPECT_TRUE(GoneWithin(proc, 5s));
    } else {
      EXPECT_TRUE(platform::ProcessIs(proc)) << "a process the records do not name for sure was ended";
    }
    auto after = Read();
    EXPECT_TRUE(after.is_object() && after["procs"].empty()) << after.dump();
  }
}

TEST_F(RunRecordsTest, KeepsOneRecordPerRunningKey) {
  RunRecords recs;
  recs.Add("1", {42, 7}, "");  // no path yet: nothing is written
  EXPECT_FALSE(fs::exists(path_));
  recs.SetPath(path_);
  recs.Add("1", {42, 7}, "");
  recs.Add("2", {43, 8}, std::string(kTreeMarkPrefix) + "p");
  recs.Remove("1", {42, 6});  // another run of key 1: kept
  auto doc = Read();
  ASSERT_EQ(doc["procs"].size(), 2u);
  EXPECT_EQ(doc["procs"][1]["mark"], MarkDigest(std::string(kTreeMarkPrefix) + "p"));
  EXPECT_EQ(doc["procs"][0]["mark"], "");
  recs.Remove("1", {42, 7});
  doc = Read();
  ASSERT_EQ(doc["procs"].size(), 1u);
  EXPECT_EQ(doc["procs"][0]["key"], "2");
}

}  // namespace
}  // namespace juv::agentspawn
