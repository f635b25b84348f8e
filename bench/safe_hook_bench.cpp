// Cost of the pre-tool hook: p50/p99 of one allowed tool call (the real
// `juv safemod hook` process, confirmed over the real host channel that
// this program opens) against spawning `juv --version`, both launched the
// same way in the same run.
//
//   safe_hook_bench [runs] JUV_BINARY TEST_KEY_PEM
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/safegate/signed.h"
#include "internal/safegate/sock.h"
#include "platform/sandbox.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Doc(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chat's signed state, signed by the openssl command with the test key.
bool KyState(const std::string& key, const std::string& dir, const std::string& out) {
  const std::string payload =
      "{\"typ\":\"state\",\"kid\":\"t1\",\"user_id\":\"u1\",\"conv_id\":\"V\",\"safe\":true,"
      "\"config_version\":5,\"approvals_epoch\":6,\"issued_at\":" +
      std::to_string(std::time(nullptr) - 60) + ",\"max_age\":3600}";
  std::ofstream(dir + "/m", std::ios::binary) << juv::safegate::kDongState << payload;
  const std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '" + dir + "/m' -out '" + dir + "/s'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ofstream(out, std::ios::binary) << "{\"payload\":\"" << juv::safegate::maBase64(payload) << "\",\"sig\":\""
                                       << juv::safegate::maBase64(Doc(dir + "/s")) << "\"}";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "safe_hook_bench: usage: safe_hook_bench RUNS JUV_BINARY TEST_KEY_PEM\n");
    return 2;
  }
  const int runs = std::max(2, std::atoi(argv[1]));
  const std::string juv = fs::canonical(argv[2]).string();
  char tmpl[] = "/tmp/juv-safe-hook-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("safe_hook_bench: mkdtemp");
    return 1;
  }
  const std::string root = tmpl, cfg = root + "/cfg/juv", work = root + "/work";
  fs::create_directories(work + "/juv_safe/docs");
  fs::create_directories(cfg + "/safe/V");
  std::ofstream(work + "/juv_safe/docs/a.md") << "xin chao\n";
  if (!KyState(argv[3], root, cfg + "/safe/V/state.signed")) {
    std::fprintf(stderr, "safe_hook_bench: the state could not be signed\n");
    return 1;
  }
  auto may = juv::safegate::NgheSock(cfg);
  if (!may.ok()) {
    std::fprintf(stderr, "safe_hook_bench: %s\n", may.error().msg.c_str());
    return 1;
  }
  // The hook processes are this program's children: the channel confirms them.
  if (auto s = juv::safegate::DangKyPhien(getpid(), "V", "claude", work, "u1"); !s.ok()) {
    std::fprintf(stderr, "safe_hook_bench: %s\n", s.error().msg.c_str());
    return 1;
  }
  juv::platform::LenhRao hook;
  hook.argv = {juv, "safemod", "hook", "--agent", "claude", "--conv", "V", "--cwd", work};
  hook.env = {"HOME=" + root, "XDG_CONFIG_HOME=" + root + "/cfg", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
              "JUV_PORT=1",   "JUV_SERVER_URL=http://127.0.0.1:1"};
  hook.cwd = work;
  hook.stdinData = "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"" + juv + " safemod ls\"}}";
  hook.timeout = std::chrono::seconds(30);
  juv::platform::LenhRao ver = hook;
  ver.argv = {juv, "--version"};
  ver.stdinData.clear();

  std::vector<double> th, tv;
  for (int i = 0; i < runs; ++i) {
    for (auto* l : {&hook, &ver}) {
      const auto t0 = Clock::now();
      auto r = juv::platform::ChayCoRao(*l);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (l == &hook && (r.status != 0 || r.out.find("\"allow\"") == std::string::npos)) {
        std::fprintf(stderr, "safe_hook_bench: the hook did not allow: %d %s %s\n", r.status, r.out.c_str(),
                     r.err.c_str());
        return 1;
      }
      (l == &hook ? th : tv).push_back(ms);
    }
  }
  (*may)->Dong();
  fs::remove_all(root);
  std::printf(
      "allow round trip: p50 %.2f ms, p99 %.2f ms; juv --version: p50 %.2f ms, p99 %.2f ms; "
      "ratio hook/version %.2f\n",
      Pct(th, 0.5), Pct(th, 0.99), Pct(tv, 0.5), Pct(tv, 0.99), Pct(th, 0.5) / Pct(tv, 0.5));
  return 0;
}
