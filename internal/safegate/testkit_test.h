// Test helpers of the signed-state tests: blobs signed with the test key by
// the openssl command (apart from the code under test), a fixed clock and a
// scratch configuration directory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/safegate/signed.h"

namespace juv::safegate::testkit {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

inline constexpr int64_t kT = 1800000000;  // the tests' "now"
inline ThoiDiem luc(int64_t s) { return ThoiDiem(std::chrono::seconds(s)); }

inline std::string docTep(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void ghiTep(const std::string& p, std::string_view data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline KeySet khoaTest() {
  std::string line = docTep(std::string(JUV_SAFE_FIXTURES) + "/test_keys.txt");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return khoaTu({}, line);
}

// The signature of line + payload by the test key's private half.
inline std::string kyBangOpenssl(std::string_view line, std::string_view payload) {
  std::string dir = "/tmp/safegate-kyXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  ghiTep(dir + "/msg", std::string(line) + std::string(payload));
  const std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + std::string(JUV_SAFE_FIXTURES) +
                          "/test_key.pem' -in '" + dir + "/msg' -out '" + dir + "/sig' 2>/dev/null";
  std::string sig;
  if (std::system(cmd.c_str()) == 0) sig = docTep(dir + "/sig");
  fs::remove_all(dir);
  return sig;
}

inline std::string phongBiTho(std::string_view payload, std::string_view sig) {
  ojson env;
  env["payload"] = maBase64(payload);
  env["sig"] = maBase64(sig);
  return env.dump();
}

inline std::string phongBi(std::string_view line, const ojson& payload) {
  const std::string p = payload.dump();
  return phongBiTho(p, kyBangOpenssl(line, p));
}

// The envelope with one bit of its signature flipped.
inline std::string latByteChuKy(const std::string& env) {
  auto j = nlohmann::json::parse(env);
  std::string sig = *giaiBase64(j["sig"].get<std::string>());
  sig[10] ^= 0x01;
  j["sig"] = maBase64(sig);
  return j.dump();
}

// A fresh signed state of chat V for user u1 (fields may be overridden).
inline ojson stateMau(bool safe = true) {
  return ojson{{"typ", "state"},      {"kid", "t1"},          {"user_id", "u1"},      {"conv_id", "V"}, {"safe", safe},
               {"config_version", 5}, {"approvals_epoch", 6}, {"issued_at", kT - 60}, {"max_age", 3600}};
}
inline ojson duyetMau() {
  return ojson{{"typ", "approved"},
               {"kid", "t1"},
               {"user_id", "u1"},
               {"conv_id", "V"},
               {"pattern", "^juv_safe/tools/[^/]+\\.py$"},
               {"config_version", 5},
               {"approvals_epoch", 6},
               {"items", ojson::array({{{"rel", "juv_safe/tools/a.py"}, {"sha256", std::string(64, 'a')}}})},
               {"issued_at", kT - 60},
               {"max_age", 3600}};
}

class ThuMucTam : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/safegate-ctxXXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    goc_ = t;
    cfg_ = goc_ + "/cfg";
    cwd_ = goc_ + "/work";
    fs::create_directories(cfg_);
    fs::create_directories(cwd_);
    keys_ = khoaTest();
    ASSERT_EQ(keys_.size(), 1u) << "the test key fixture did not load";
  }
  void TearDown() override { fs::remove_all(goc_); }
  std::string conv() const { return cfg_ + "/safe/V"; }
  std::string goc_, cfg_, cwd_;
  KeySet keys_;
};

}  // namespace juv::safegate::testkit
