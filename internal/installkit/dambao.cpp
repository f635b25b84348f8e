#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/installkit/agentcli.h"
#include "internal/logx/log.h"

namespace juv::installkit {

namespace {

constexpr std::chrono::seconds kThuChay{8};

bool bienLaMot(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

}  // namespace

std::function<bool()> quyetTuCaiAgentCLI = [] {
  return !bienLaMot("JUV_NO_UPDATE") && !bienLaMot("JUV_DEV_PLUGINS") && !bienLaMot("JUV_TAT_TU_CAI_CLI");
};

std::string markerPath(const std::string& name) { return OpencodeBinDir() + "/.juv-autocli-" + name + ".json"; }

Marker docMarker(const std::string& name) {
  Marker m;
  std::ifstream in(markerPath(name), std::ios::binary);
  if (!in) return m;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return m;
  if (auto v = j.find("version"); v != j.end() && v->is_string()) m.version = v->get<std::string>();
  if (auto v = j.find("sha256"); v != j.end() && v->is_string()) m.sha256 = v->get<std::string>();
  m.valid = !m.version.empty();
  return m;
}

Status ghiMarker(const std::string& name, const std::string& version, const std::string& sha256) {
  const std::string dir = OpencodeBinDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  nlohmann::ordered_json j{{"version", version}, {"sha256", sha256}};
  return fsx::GhiChac(markerPath(name), j.dump(), 0644);
}

CaiKQ damBao(const std::string& name, const std::string& path, const ReadyFn& ready, std::string_view pinVersion,
             const std::string& pinSHA, const CaiFn& install, const Progress& progress) {
  const Progress& prog = progress ? progress : Progress(noop);
  const bool coFile = fsx::CoFile(path);
  auto [readyPath, isReady] = ready();
  const Marker m = docMarker(name);
  if (isReady && m.valid && m.version == pinVersion) {
    prog(100, name + " đã đúng bản ghim");
    return {readyPath, Status::Ok()};
  }
  if (!coFile && m.valid) {
    logx::Printf("tự cài {}: binary đã bị xoá mà marker còn — coi như người dùng chủ động xoá, không tải lại", name);
    return {"", Status::Ok()};
  }
  CaiKQ k = install(prog);
  if (!k.status.ok()) return k;
  if (auto st = ghiMarker(name, std::string(pinVersion), pinSHA); !st.ok())
    return {k.path, Err(fmt::format("ghi marker {}: {}", name, st.error().msg))};
  return k;
}

Result<std::pair<std::string, std::string>> opencodeGhim() {
  std::string pin = ghimSHA(kOpencodeArchive);
  if (pin.empty()) return Err(fmt::format("không có SHA ghim cho {}", kOpencodeArchive));
  return std::pair{std::string(kOpencodeArchive), pin};
}

Result<std::string> DamBaoOpencode(const Progress& progress) {
  auto ghim = opencodeGhim();
  if (!ghim.ok()) return ghim.error();
  if (auto [p, ok] = OpencodeReadyPinned(); ok) {
    auto v = OpencodeVersionOf(p);
    if (v.ok() && !SoKhopVersion(*v, kOpencodeGhim)) {
      logx::Printf("opencode: bản {} mới hơn ghim {} — giữ, không hạ", *v, kOpencodeGhim);
      return p;
    }
  }
  CaiKQ k = damBao(
      "opencode", OpencodeBinPath(), OpencodeReadyPinned, kOpencodeGhim, ghim->second,
      [](const Progress& p) { return caiOpencodeKQ(p, true); }, progress);
  if (!k.status.ok() && k.status.error().is(KindOpencodeBusy)) {
    logx::Printf("opencode: {}", k.status.error().msg);
    if (auto [p, ok] = OpencodeReady(); ok) return p;
  }
  if (!k.status.ok()) return k.status.error();
  return k.path;
}

Result<std::string> DamBaoPi(const Progress& progress) {
  const std::string pin = ghimSHA(kPiArchive);
  if (pin.empty()) return Err(fmt::format("không có SHA ghim cho {}", kPiArchive));
  CaiKQ k = damBao(
      "pi", PiBinPath(), PiReady, kPiGhim, pin,
      [](const Progress& p) {
        auto r = caiPi(p, true);
        return r.ok() ? CaiKQ{*r, Status::Ok()} : CaiKQ{"", r.error()};
      },
      progress);
  if (!k.status.ok()) return k.status.error();
  if (auto st = EnsurePiPhoton(k.path); !st.ok()) return Err("bù photon wasm: " + st.error().msg);
  return k.path;
}

bool chayThuBin(const std::string& path, const std::string& arg) {
  execx::ChayOpts o;
  o.limit = kThuChay;
  o.combine = false;
  return execx::ChayVoi(path, {arg}, o).status.ok();
}

SanSang opencodeSanSang() {
  if (auto [p, ok] = OpencodeReady(); ok) return {p, "juv", true};
  if (auto p = execx::TimLenh("opencode"); p.ok() && chayThuBin(*p, "--version")) return {*p, "path", true};
  return {};
}

std::pair<std::string, bool> piSanSang() {
  const std::string p = PiBin();
  if (p.empty()) return {"", false};
  return {p, chayThuBin(p, "--help")};
}

// Git for Windows is a Windows matter: here agents use the system's bash,
// and nothing is ever downloaded for it.
Result<std::string> EnsureGitBash(const Progress&) {
  for (const char* c : {"/bin/bash", "/usr/bin/bash"})
    if (fsx::CoFile(c) && ::access(c, X_OK) == 0) return std::string(c);
  if (auto p = execx::TimLenh("bash"); p.ok()) return *p;
  return Err("không tìm thấy bash trên máy");
}

}  // namespace juv::installkit
