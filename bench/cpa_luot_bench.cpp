// Cost of one source turn: a store turn and a playlist turn over 20
// account files and 20 keys on disk, against reading and parsing those
// same files once. Every figure comes from the same run; aim: ≤ 3×.
//
//   cpa_luot_bench [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/luot.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/xoay.h"

using namespace juv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

void ghi(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

template <class F>
double meanUs(int rounds, F f) {
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char tmpl[] = "/tmp/juv-luot-bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  nlohmann::json keys = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "gemini-u%02d@x.test.json", i);
    ghi(cpa::cpaAuthDir() + "/" + name, nlohmann::json{{"type", "gemini"}, {"email", name}}.dump());
    (void)cpa::setAccountModel(name, "gemini-3-pro");
    keys.push_back({{"id", "k" + std::to_string(100 + i)},
                    {"provider", "gemini"},
                    {"key", "AIza-bench-" + std::to_string(i)},
                    {"model", "gemini-2.5-flash"}});
  }
  ghi(cpa::apiKeysPath(), keys.dump());
  (void)cpa::saveBrainMode("rotate");
  cpa::LuotKho luot({});
  auto pl = cpa::TaoPlaylist("bench", -1);
  if (!pl.ok()) {
    std::fprintf(stderr, "cpa_luot_bench: %s\n", pl.error().msg.c_str());
    return 1;
  }
  cpa::SuaPL s;
  s.CoMuc = true;
  s.CheDo = "rotate";
  for (const auto& k : keys) s.Muc.push_back({"key:" + k["id"].get<std::string>(), false});
  (void)cpa::SuaPlaylist(pl->ID, s, -1);
  const std::string tang = "pl:" + pl->ID;

  // The reference: every account file, the key file and the rotation state read and parsed once.
  size_t n = 0;
  const double doc = meanUs(rounds, [&] {
    for (const auto& e : fs::directory_iterator(cpa::cpaAuthDir()))
      n += nlohmann::json::parse(fsx::DocFile(e.path().string()).value_or("{}"), nullptr, false).size();
    n += nlohmann::json::parse(fsx::DocFile(cpa::apiKeysPath()).value_or("[]"), nullptr, false).size();
    n += nlohmann::json::parse(fsx::DocFile(cpa::rotatePath()).value_or("{}"), nullptr, false).size();
  });
  const double kho = meanUs(rounds, [&] {
    if (luot.XoayChoLuotLoaiModel("key", "", "", nullptr).model.empty())
      std::fprintf(stderr, "cpa_luot_bench: no turn\n");
  });
  const double plTurn = meanUs(rounds, [&] {
    if (luot.XoayChoLuotLoaiModel("", tang, "", nullptr).model.empty())
      std::fprintf(stderr, "cpa_luot_bench: no playlist turn\n");
  });
  std::printf("read+parse once: %.1f us (%zu)\n", doc, n);
  std::printf("store turn: %.1f us, ratio store/read %.2f\n", kho, kho / doc);
  std::printf("playlist turn: %.1f us, ratio playlist/read %.2f\n", plTurn, plTurn / doc);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
