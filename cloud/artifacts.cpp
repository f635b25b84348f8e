#include "cloud/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/artifactsign/artifactsign.h"

namespace juv::cloud {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
constexpr size_t kPiece = 64 * 1024;

void writeJSON(httpd::ResponseWriter& w, int status, const ojson& j) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(j.dump());
}

std::string bearer(const httpd::Request& r) {
  std::string h = r.header.Get("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
}

std::string httpDate(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Artifacts::Artifacts(ArtifactsConfig cfg) : cfg_(std::move(cfg)) {}

std::string Artifacts::hostPath() const {
  std::string p = cfg_.publishedDir + "/host";
  return fs::is_regular_file(p) ? p : cfg_.hostFile;
}

Result<Artifacts::Signed> Artifacts::signedFile(const std::string& path, const std::string& id,
                                                const std::string& version) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err("không có tệp " + path);
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = cache_.find(path + "\n" + id + "\n" + version);
    if (it != cache_.end() && it->second.size == st.st_size && it->second.mtime == st.st_mtime) return it->second;
  }
  std::string data = readFile(path);
  Signed s;
  s.size = st.st_size;
  s.mtime = st.st_mtime;
  s.sha256 = artifactsign::Sha256Hex(data);
  if (!cfg_.keyPEM.empty()) {
    auto sig = artifactsign::SignPEM(cfg_.keyPEM, data);
    if (!sig.ok()) return sig.error();
    s.sig = *sig;
    auto msg = artifactsign::metaMessage(artifactsign::Meta{id, version, cfg_.platform, s.sha256});
    if (msg.ok()) {
      auto ms = artifactsign::SignPEM(cfg_.keyPEM, *msg);
      if (ms.ok()) s.metaSig = *ms;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  cache_[path + "\n" + id + "\n" + version] = s;
  return s;
}

Result<std::string> Artifacts::registryJSON() {
  auto artifact = [](const Signed& s, const std::string& url) {
    ojson a{{"url", url}, {"sha256", s.sha256}, {"sig", s.sig}};
    if (!s.metaSig.empty()) a["meta_sig"] = s.metaSig;
    return a;
  };
  ojson host{{"version", cfg_.version}, {"artifacts", ojson::object()}};
  if (auto s = signedFile(hostPath(), "host", cfg_.version); s.ok())
    host["artifacts"][cfg_.platform] = artifact(*s, "/api/app/host/download");
  ojson plugins = ojson::array();
  std::error_code ec;
  const fs::path dir = fs::path(cfg_.publishedDir) / "plugins";
  if (fs::is_directory(dir, ec)) {
    std::vector<fs::path> ids;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_directory()) ids.push_back(e.path());
    std::sort(ids.begin(), ids.end());
    for (const auto& p : ids) {
      auto m = ojson::parse(readFile((p / "manifest.json").string()), nullptr, false);
      if (m.is_discarded() || !m.is_object()) continue;
      const std::string id = p.filename().string();
      ojson row = m;
      row["id"] = id;
      const std::string version = m.value("version", "");
      row["artifacts"] = ojson::object();
      if (auto s = signedFile((p / "plugin.zip").string(), id, version); s.ok())
        row["artifacts"][m.value("os", cfg_.platform)] = artifact(*s, "/api/app/plugins/" + id + "/download");
      row.erase("os");
      plugins.push_back(std::move(row));
    }
  }
  return ojson{{"host", host}, {"plugins", plugins}}.dump();
}

// One file with its validators: a strong ETag from its digest, the time it
// was written, and "bytes=N-" or "bytes=N-M" ranges unless If-Range names an
// older copy.
void Artifacts::serveFile(httpd::ResponseWriter& w, httpd::Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    writeJSON(w, 404, ojson{{"error", "chưa có gói này"}});
    return;
  }
  auto s = signedFile(path, "", "");
  const int64_t size = st.st_size;
  const std::string etag = s.ok() ? "\"" + s->sha256.substr(0, 32) + "\"" : "";
  const std::string lastMod = httpDate(st.st_mtime);
  int64_t from = 0, to = size - 1;
  bool partial = false;
  const std::string range = r.header.Get("Range");
  const std::string ifRange = r.header.Get("If-Range");
  if (range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == etag || ifRange == lastMod)) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    char* end = nullptr;
    if (dash != std::string::npos && dash > 0 && spec.find(',') == std::string::npos) {
      long long a = std::strtoll(spec.substr(0, dash).c_str(), &end, 10);
      std::string b = spec.substr(dash + 1);
      long long z = b.empty() ? size - 1 : std::strtoll(b.c_str(), nullptr, 10);
      if (a >= size) {
        ::close(fd);
        w.header().Set("Content-Range", "bytes */" + std::to_string(size));
        w.WriteHeader(416);
        return;
      }
      from = a;
      to = std::min<long long>(z, size - 1);
      partial = from <= to;
    }
  }
  w.header().Set("Content-Type", "application/octet-stream");
  if (!etag.empty()) w.header().Set("ETag", etag);
  w.header().Set("Last-Modified", lastMod);
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(partial ? to - from + 1 : size));
  if (partial) {
    w.header().Set("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
  } else {
    from = 0;
    to = size - 1;
  }
  w.WriteHeader(partial ? 206 : 200);
  std::string buf(kPiece, '\0');
  for (int64_t off = from; off <= to;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, to - off + 1));
    ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n <= 0) break;
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n))) != static_cast<size_t>(n)) break;
    off += n;
  }
  ::close(fd);
}

std::string Artifacts::agentInstallJSON() const {
  ojson node{{"method", "prebuilt"},
             {"version", cfg_.nodeVersion},
             {"base", cfg_.nodeBase},
             {"asset", {{cfg_.platform, "node-{ver}-linux-x64.tar.gz"}}}};
  if (!cfg_.nodeSha256.empty()) node["sha256"] = {{cfg_.platform, cfg_.nodeSha256}};
  ojson reg{{"version", 1},
            {"node", node},
            {"agents",
             {{"codex", {{"kind", "npm"}, {"pkg", "@openai/codex"}, {"bin", "codex"}}},
              {"opencode", {{"kind", "npm"}, {"pkg", "opencode-ai"}, {"bin", "opencode"}}}}}};
  const std::string payload = reg.dump();
  if (cfg_.keyPEM.empty()) return payload;
  auto sig = artifactsign::SignPEM(cfg_.keyPEM, "juv-agent-install-v1\n" + payload);
  if (!sig.ok()) return payload;
  return ojson{{"payload", artifactsign::EncodeBase64(payload)}, {"sig", *sig}, {"kid", "release"}}.dump();
}

void Artifacts::Register(httpd::Mux& m, std::function<bool(const std::string&)> tokenValid) {
  using W = httpd::ResponseWriter;
  using R = httpd::Request;
  auto authed = [tokenValid](std::function<void(W&, R&)> f) {
    return [tokenValid, f = std::move(f)](W& w, R& r) {
      if (!tokenValid(bearer(r))) {
        writeJSON(w, 401, ojson{{"error", "token không hợp lệ hoặc đã hết hạn"}});
        return;
      }
      f(w, r);
    };
  };
  m.Handle("GET /api/app/registry", authed([this](W& w, R&) {
             auto j = registryJSON();
             if (!j.ok()) {
               writeJSON(w, 500, ojson{{"error", j.error().msg}});
               return;
             }
             w.header().Set("Content-Type", "application/json; charset=utf-8");
             w.WriteHeader(200);
             w.Write(*j);
           }));
  m.Handle("GET /api/app/agent-install", authed([this](W& w, R&) {
             w.header().Set("Content-Type", "application/json; charset=utf-8");
             w.WriteHeader(200);
             w.Write(agentInstallJSON());
           }));
  // The public release downloads of the agent programs the host pins, as a
  // code host serves them: <published>/releases/<owner>/<repo>/<tag>/<name>.
  for (const char* repo : {"/anomalyco/opencode", "/earendil-works/pi"}) {
    m.Handle(std::string("GET ") + repo + "/releases/download/{tag}/{name}", [this, repo](W& w, R& r) {
      const std::string tag = r.PathValue("tag"), name = r.PathValue("name");
      for (const std::string& part : {tag, name}) {
        if (part.empty() || part[0] == '.' || part.find('/') != std::string::npos) {
          writeJSON(w, 404, ojson{{"error", "chưa có gói này"}});
          return;
        }
      }
      serveFile(w, r, cfg_.publishedDir + "/releases" + repo + "/" + tag + "/" + name);
    });
  }
  m.Handle("GET /api/app/host/download", authed([this](W& w, R& r) { serveFile(w, r, hostPath()); }));
  m.Handle("GET /api/app/plugins/{id}/download", authed([this](W& w, R& r) {
             const std::string id = r.PathValue("id");
             if (id.empty() || id.find('/') != std::string::npos || id[0] == '.') {
               writeJSON(w, 404, ojson{{"error", "chưa có gói này"}});
               return;
             }
             serveFile(w, r, cfg_.publishedDir + "/plugins/" + id + "/plugin.zip");
           }));
}

}  // namespace juv::cloud
