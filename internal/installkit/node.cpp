#include "internal/installkit/node.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/execx/execx.h"
#include "platform/platform.h"

extern char** environ;

namespace juv::installkit {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kProbeMin{3};
constexpr seconds kProbeNew{30};
constexpr seconds kNpmLimit{480};
constexpr size_t kOutputTail = 800;

std::mutex taiMu;  // one Node install at a time in the whole host

std::string bienNode(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool coTep(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

std::string catNode(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string thuongNode(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Removes the file when it goes out of scope.
struct XoaKhiXong {
  std::string path;
  bool folder = false;
  ~XoaKhiXong() {
    if (path.empty()) return;
    std::error_code ec;
    if (folder)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
  }
};

}  // namespace

std::string juvDir() {
  auto cfg = platform::UserConfigDir();
  if (cfg.ok() && !cfg->empty()) return *cfg + "/juv";
  return bienNode("HOME") + "/.config/juv";
}

std::string NodeRoot() {
  std::string v = bienNode("JUV_NODE_ROOT");
  return v.empty() ? juvDir() + "/node" : v;
}

std::string NpmPrefix() {
  std::string v = bienNode("JUV_NPM_PREFIX");
  return v.empty() ? juvDir() + "/npm-global" : v;
}

std::pair<std::string, std::string> ourNodeBin() {
  const std::string root = NodeRoot();
  return {root + "/bin/node", root + "/bin/npm"};
}

std::optional<NodePair> resolveNode() {
  auto [node, npm] = ourNodeBin();
  if (coTep(node) && coTep(npm)) return NodePair{node, npm};
  auto n = execx::TimLenh("node");
  auto m = execx::TimLenh("npm");
  if (n.ok() && m.ok()) return NodePair{*n, *m};
  return std::nullopt;
}

std::string TimNode() {
  std::string node = ourNodeBin().first;
  return coTep(node) ? node : "";
}

Result<int> nodeMajor(const std::string& node, milliseconds limit) {
  execx::ChayOpts o;
  o.limit = limit;
  o.combine = false;
  auto r = execx::ChayVoi(node, {"--version"}, o);
  if (!r.status.ok()) return r.status.error();
  std::string v = catNode(r.out);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  v = v.substr(0, v.find('.'));
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
    return Err(fmt::format("không đọc được phiên bản node: \"{}\"", catNode(r.out)));
  return std::atoi(v.c_str());
}

std::string duongPathVoi(const std::vector<std::string>& front, const std::string& inherited) {
  std::string out;
  for (const auto& f : front) out += (out.empty() ? "" : ":") + f;
  size_t i = 0;
  while (i <= inherited.size()) {
    size_t j = inherited.find(':', i);
    if (j == std::string::npos) j = inherited.size();
    std::string e = inherited.substr(i, j - i);
    if (!e.empty() && std::find(front.begin(), front.end(), e) == front.end()) out += ":" + e;
    i = j + 1;
  }
  return out;
}

ChayKQ runWithNodeHan(const std::string& node, milliseconds limit, const std::string& prog,
                      const std::vector<std::string>& args) {
  std::vector<std::string> env;
  std::string inherited;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0) {
      inherited = kv.substr(5);
      continue;
    }
    env.push_back(std::move(kv));
  }
  env.push_back("PATH=" + duongPathVoi({fs::path(node).parent_path().string(), NpmPrefix() + "/bin"}, inherited));
  execx::ChayOpts o;
  o.limit = limit;
  o.combine = true;
  o.env = std::move(env);
  auto r = execx::ChayVoi(prog, args, o);
  return ChayKQ{std::move(r.out), std::move(r.status)};
}

Status npmCaiGoi(const AgentSpec& spec, const std::string& node, const std::string& npm, bool optional) {
  const std::string prefix = NpmPrefix();
  std::error_code ec;
  fs::create_directories(prefix, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", prefix, ec.message()));
  ::chmod(prefix.c_str(), 0755);
  std::vector<std::string> args{"install", "-g", spec.pkg, "--prefix", prefix};
  if (optional) args.push_back("--include=optional");
  auto r = runWithNodeHan(node, kNpmLimit, npm, args);
  if (r.status.ok()) return Status::Ok();
  std::string tail = r.out.size() <= kOutputTail ? r.out : "…" + r.out.substr(r.out.size() - kOutputTail);
  return Err("npm install lỗi: " + r.status.error().msg + "\n" + tail);
}

std::string timBinSauCai(const std::string& name, const std::string& kind, const std::string& os,
                         const std::string& npmDir, const std::function<std::string(const std::string&)>& lookup) {
  if (name.empty()) return "";
  std::vector<std::string> cands;
  if (os == "windows")
    for (const char* ext : {".cmd", ".exe", ""}) cands.push_back(npmDir + "/" + name + ext);
  else
    cands.push_back(npmDir + "/" + name);
  auto first = [&]() -> std::string {
    for (const auto& c : cands)
      if (coTep(c)) return c;
    return "";
  };
  if (kind == "npm")
    if (std::string c = first(); !c.empty()) return c;
  if (lookup)
    if (std::string p = lookup(name); !p.empty()) return p;
  return first();
}

Result<NodePair> taiNode(const Registry& reg, int minMajor, const Progress& progress) {
  const Progress& prog = progress ? progress : Progress(noop);
  auto asset = reg.node.asset.find(std::string(kNodePlatform));
  if (asset == reg.node.asset.end() || asset->second.empty())
    return Err(fmt::format("không có bản Node prebuilt cho {}", kNodePlatform));
  std::string want;
  if (auto s = reg.node.sha256.find(std::string(kNodePlatform)); s != reg.node.sha256.end()) want = catNode(s->second);
  // Nothing that could not be checked is unpacked and run.
  if (want.empty()) return Err(fmt::format("không có SHA256 cho Node {}", reg.node.version));
  std::string name = asset->second;
  for (size_t at; (at = name.find("{ver}")) != std::string::npos;) name.replace(at, 5, reg.node.version);
  std::string base = reg.node.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + reg.node.version + "/" + name;
  prog(5, "Tải Node.js " + reg.node.version + "…");

  std::string ext;
  const size_t dot = name.find_last_of('.'), slash = name.find_last_of('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = name.substr(dot);
  std::string tmpDir = bienNode("TMPDIR");
  if (tmpDir.empty()) tmpDir = "/tmp";
  std::string tmpl = tmpDir + "/juv-node-XXXXXX" + ext;
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) return Err(fmt::format("tạo tệp tạm: {}", std::strerror(errno)));
  XoaKhiXong tmp{tmpl};
  Status dl = download(url, fd, prog, "Tải Node.js…");
  ::close(fd);
  if (!dl.ok()) return Err("tải Node lỗi: " + dl.error().msg);
  auto got = fileSHA256Hex(tmpl);
  if (!got.ok()) return Err("băm Node lỗi: " + got.error().msg);
  if (thuongNode(*got) != thuongNode(want)) return Err(fmt::format("SHA256 Node lệch (want {} got {})", want, *got));
  prog(85, "Giải nén Node.js…");

  const std::string root = NodeRoot();
  const std::string staging = root + ".new", old = root + ".old";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(fs::path(staging).parent_path(), ec);
  if (::mkdir(staging.c_str(), 0755) != 0) return Err(fmt::format("mkdir {}: {}", staging, std::strerror(errno)));
  XoaKhiXong stage{staging, true};
  const bool zip = name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
  Status un = zip ? extractZipFlat(tmpl, staging) : extractTarGzFlat(tmpl, staging);
  if (!un.ok()) return Err("giải nén Node lỗi: " + un.error().msg);
  if (!coTep(staging + "/bin/node") || !coTep(staging + "/bin/npm"))
    return Err(fmt::format("giải nén xong nhưng không thấy node/npm tại {}", staging));
  auto major = nodeMajor(staging + "/bin/node", kProbeNew);
  if (!major.ok() || *major < minMajor)
    return Err(fmt::format("Node vừa tải không đạt (bản {}, cần ≥{}): {}", major.ok() ? *major : 0, minMajor,
                           major.ok() ? "<nil>" : major.error().msg));

  fs::remove_all(old, ec);
  if (::rename(root.c_str(), old.c_str()) != 0 && errno != ENOENT)
    return Err(fmt::format("không dời được Node cũ (giữ nguyên): {}", std::strerror(errno)));
  if (::rename(staging.c_str(), root.c_str()) != 0) {
    int e = errno;
    ::rename(old.c_str(), root.c_str());
    return Err(fmt::format("không đặt được Node mới (giữ bản cũ): {}", std::strerror(e)));
  }
  stage.path.clear();
  fs::remove_all(old, ec);
  prog(100, "Đã cài Node.js");
  auto [node, npm] = ourNodeBin();
  return NodePair{node, npm};
}

Result<NodePair> EnsureNode(const Registry& reg, const Progress& progress) {
  const Progress& prog = progress ? progress : Progress(noop);
  std::lock_guard<std::mutex> l(taiMu);
  if (auto p = resolveNode()) {
    prog(100, "Đã có Node.js");
    return *p;
  }
  return taiNode(reg, 0, prog);
}

Status EnsureNodeMin(const Registry& reg, int minMajor) {
  std::lock_guard<std::mutex> l(taiMu);
  const std::string node = ourNodeBin().first;
  if (coTep(node)) {
    auto m = nodeMajor(node, kProbeMin);
    if (!m.ok()) return Err("node JUV không trả lời --version: " + m.error().msg);
    if (*m >= minMajor) return Status::Ok();
  }
  auto r = taiNode(reg, minMajor, noop);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

}  // namespace juv::installkit
