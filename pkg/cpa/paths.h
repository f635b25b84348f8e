// Where the model proxy and its manager keep their files, the install
// marker, and the local settings with their environment file. Every path is
// computed from the environment and the disk at each call: nothing cached.
#pragma once
#include <string>

#include "internal/base/result.h"

namespace juv::cpa {

inline constexpr const char* kModelMacDinh = "gemini-3.1-flash-lite";
// The client key the host presents to the proxy, unless the settings store another.
inline constexpr const char* kClientKeyMacDinh = "rv-tavu";
inline constexpr int kCongMacDinh = 8317;

std::string homeDir();
// home/.config/juv ("" without a home folder).
std::string configDir();
// configDir/keppo-mini: every state file of the manager lives here.
std::string stateDir();
std::string markerPath();
std::string configPath();
std::string envPath();
std::string sessionDir();
std::string cpaLogPath();
// home/.cliproxyapi and the executable and configuration installed there.
std::string cpaDir();
std::string cpaBinTarget();
std::string cpaConfigTarget();
// The executable in use (the marker's, when installed and present) and the
// configuration beside a relocated one.
std::string cpaBin();
std::string cpaConfig();
// home/.cli-proxy-api: the proxy's account files.
std::string cpaAuthDir();
// home/.local/bin/keppo-mini: the persona harness's command shim.
std::string shimPath();
std::string selfExe();
std::string harnessPath();

// installed.json, members in this order.
struct Marker {
  std::string CPABin;
  std::string Quvi;
  int Port = 0;
  bool OK = false;
  std::string Bin;
  std::string Sessions;
  std::string APIKey;
  std::string Model;
  std::string CPAVersion;
  std::string At;
};
struct MarkerRead {
  Marker m;
  bool ok = false;
};
MarkerRead readMarker();
// Stamps At and OK, then writes the whole record (0600).
Status writeMarker(Marker m);
Status removeMarker();
// The marker reads with ok true.
bool daCai();

// config.json, members in this order.
struct LocalCfg {
  std::string Model;
  int Port = 0;
  std::string APIKey;
  std::string CPADir;
  std::string AuthDr;
  std::string Sess;
};
// Never fails: defaults for a missing or broken file; port and folders are
// always the computed ones.
LocalCfg readCfg(int port);
// Only the model and client key of config.json (the defaults when it is
// missing or broken), parsed again only when the file changed: every
// gateway call sends the key.
struct CfgKhoa {
  std::string Model;
  std::string APIKey;
};
CfgKhoa readCfgKhoa();
// config.json, then the five lines of env (both 0600).
Status writeCfg(LocalCfg c, int port);

// The engine port from JUV_CPA_PORT: 1025..65535, else 8317.
int congTuMoiTruong(const char* value);

}  // namespace juv::cpa
