// juv-sign: signs a package for publication with a release private key.
//
//   juv-sign [--key KEY.pem] FILE [--meta ID VERSION OS]
//   juv-sign [--key KEY.pem] --pub
//
// Prints {"sha256": …, "sig": …, "meta_sig": …} (meta_sig with --meta), or
// the key's base64 public half with --pub. Without --key it signs with the
// key this build tree trusts.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/artifactsign/artifactsign.h"

namespace {

bool readFile(const std::string& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int usage() {
  std::fputs("dùng: juv-sign [--key KHOA.pem] TỆP [--meta ID VERSION OS] | juv-sign [--key KHOA.pem] --pub\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath = JUV_RELEASE_SIGNING_KEY, file, id, version, os;
  bool meta = false, pub = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      keyPath = argv[++i];
    } else if (a == "--meta" && i + 3 < argc) {
      meta = true;
      id = argv[++i];
      version = argv[++i];
      os = argv[++i];
    } else if (a == "--pub") {
      pub = true;
    } else if (file.empty() && a.rfind("--", 0) != 0) {
      file = a;
    } else {
      return usage();
    }
  }
  std::string pem, data;
  if (keyPath.empty() || !readFile(keyPath, pem)) {
    std::fprintf(stderr, "juv-sign: không đọc được khoá %s\n", keyPath.c_str());
    return 1;
  }
  if (pub) {
    auto p = juv::artifactsign::PublicOfPEM(pem);
    if (!p.ok()) {
      std::fprintf(stderr, "juv-sign: %s\n", p.error().msg.c_str());
      return 1;
    }
    std::printf("%s\n", p->c_str());
    return 0;
  }
  if (file.empty()) return usage();
  if (!readFile(file, data)) {
    std::fprintf(stderr, "juv-sign: không đọc được %s\n", file.c_str());
    return 1;
  }
  auto sig = juv::artifactsign::SignPEM(pem, data);
  if (!sig.ok()) {
    std::fprintf(stderr, "juv-sign: %s\n", sig.error().msg.c_str());
    return 1;
  }
  nlohmann::ordered_json out{{"sha256", juv::artifactsign::Sha256Hex(data)}, {"sig", *sig}};
  if (meta) {
    auto msg = juv::artifactsign::metaMessage(juv::artifactsign::MetaFromData(id, version, os, data));
    if (!msg.ok()) {
      std::fprintf(stderr, "juv-sign: %s\n", msg.error().msg.c_str());
      return 1;
    }
    auto ms = juv::artifactsign::SignPEM(pem, *msg);
    if (!ms.ok()) return 1;
    out["meta_sig"] = *ms;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
