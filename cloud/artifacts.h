// The cloud's published downloads: the update catalogue naming this build's
// host and the published add-on packages, each signed with the release key
// of the build (artifact signature and signed metadata record), and the
// downloads themselves with strong ETag, Last-Modified and byte ranges.
//
// Published files live in <data>/published: plugins/<id>/plugin.zip with
// plugins/<id>/manifest.json ({"name", "version", "description", ...}); the
// host artifact is <data>/published/host, else the juv program beside
// juv-cloud. Release archives of the pinned agent programs are
// published/releases/<owner>/<repo>/<tag>/<name>, served without a token.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/result.h"
#include "internal/httpd/mux.h"

namespace juv::cloud {

struct ArtifactsConfig {
  std::string publishedDir;
  std::string hostFile;  // the host artifact when published/host is absent
  std::string keyPEM;    // the release private key; empty: nothing is signed
  std::string version;   // the host version the catalogue names
  std::string platform = "linux/amd64";
  // The Node.js release the agent-install registry names; without a pinned
  // digest the host refuses to install it.
  std::string nodeBase = "https://nodejs.org/dist";
  std::string nodeVersion = "v22.12.0";
  std::string nodeSha256;
};

class Artifacts {
 public:
  explicit Artifacts(ArtifactsConfig cfg);
  // Routes behind a live token (tokenValid judges the bearer).
  void Register(httpd::Mux& m, std::function<bool(const std::string&)> tokenValid);
  // The catalogue as served.
  Result<std::string> registryJSON();
  // The agent-install registry in its signed envelope (unsigned without a key).
  std::string agentInstallJSON() const;

 private:
  struct Signed {
    int64_t size = -1, mtime = 0;
    std::string sha256, sig, metaSig;
  };
  Result<Signed> signedFile(const std::string& path, const std::string& id, const std::string& version);
  std::string hostPath() const;
  void serveFile(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path);

  ArtifactsConfig cfg_;
  std::mutex mu_;
  std::map<std::string, Signed> cache_;  // path → signature of its last seen size and time
};

}  // namespace juv::cloud
