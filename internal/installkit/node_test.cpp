// The agent-install registry, the unpacking rules and the private Node.js,
// against the fake cloud and a loopback "code host" (tests/fakes), with a
// curated PATH that holds no node or npm unless a test puts stand-ins there.
#include "internal/installkit/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/artifactsign/artifactsign.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/installkit/agentinstall.h"
#include "internal/updater/artifact.h"
#include "tests/fakes/fake_files_fixture.h"

namespace juv::installkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

std::string testKey() { return readAll(std::string(JUV_SOURCE_DIR) + "/tests/fixtures/release/test_key.pem"); }

std::string envelope(const std::string& payload, bool withPrefix = true) {
  auto sig = artifactsign::SignPEM(testKey(), (withPrefix ? std::string(kAgentInstallPrefix) : "") + payload);
  return json{{"payload", artifactsign::EncodeBase64(payload)}, {"sig", *sig}, {"kid", "t"}}.dump();
}

// A stand-in node that prints its version, with npm as a relative link into lib/.
std::string nodeScript(const std::string& version, int sleepSeconds = 0) {
  std::string s = "#!/bin/sh\n";
  if (sleepSeconds) s += "/bin/sleep " + std::to_string(sleepSeconds) + "\n";
  return s + "echo " + version + "\n";
}

// Runs a command with the machine's own PATH (tests change PATH).
void sh(const std::string& cmd) {
  std::string full = "PATH=/usr/bin:/bin " + cmd;
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

class NodeTest : public testfakes::FakeFilesTest {
 protected:
  void SetUp() override {
    FakeFilesTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/juv-node-test-XXXXXX";
    t = mkdtemp(tmpl);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("XDG_CONFIG_HOME", (t + "/cfg").c_str(), 1);
    c = t + "/cfg/juv";
    fs::create_directories(t + "/path");
    fs::create_directories(t + "/tmp");
    setenv("PATH", (t + "/path").c_str(), 1);
    setenv("TMPDIR", (t + "/tmp").c_str(), 1);
    unsetenv("JUV_NODE_ROOT");
    unsetenv("JUV_NPM_PREFIX");
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("TMPDIR");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("JUV_NODE_ROOT");
    fs::remove_all(t);
  }

  // A Node archive as the code host serves it; gives the registry naming it.
  Registry publishNode(const std::string& version, bool withNpm = true) {
    const std::string dir = t + "/build/node-" + version + "-linux-x64";
    writeFile(dir + "/bin/node", nodeScript(version), 0755);
    writeFile(dir + "/lib/node_modules/npm/bin/npm-cli.js", "#!/bin/sh\necho npm\n", 0755);
    if (withNpm) fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", dir + "/bin/npm");
    const std::string tgz = t + "/node-" + version + "-linux-x64.tar.gz";
    sh("tar czf '" + tgz + "' -C '" + t + "/build' node-" + version + "-linux-x64");
    fs::remove_all(t + "/build");
    auto put = files->put({{"path", "/dist/" + version + "/node-" + version + "-linux-x64.tar.gz"}, {"file", tgz}});
    Registry r;
    r.node.version = version;
    r.node.base = files->url("/dist///");
    r.node.asset["linux/amd64"] = "node-{ver}-linux-x64.tar.gz";
    r.node.sha256["linux/amd64"] = " " + put["sha256"].get<std::string>() + " ";
    return r;
  }
  size_t gets() {
    size_t n = 0;
    for (const auto& e : files->log())
      if (e["path"].get<std::string>().rfind("/dist/", 0) == 0) ++n;
    return n;
  }

  std::string t, c, oldPath;
};

TEST(AgentInstallRegistry, OnlyTheReleaseKeysEnvelopeIsTrusted) {
  const std::string payload = R"({"version":1,"node":{"version":"v22.0.0","asset":{"linux/amd64":"n.tar.gz"}},)"
                              R"("agents":{"codex":{"kind":"npm","pkg":"@openai/codex","bin":"codex"}}})";
  auto ok = parseAgentInstallRegistry(envelope(payload));
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  EXPECT_EQ(ok->node.version, "v22.0.0");
  EXPECT_EQ(ok->agents.at("codex").bin, "codex");

  auto bad = parseAgentInstallRegistry(envelope(payload, false));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "chữ ký agent-install không hợp lệ");
  EXPECT_EQ(parseAgentInstallRegistry(envelope(payload), "").error().msg, "chữ ký agent-install không hợp lệ");

  // Unsigned, or a signature without payload: refused unless explicitly allowed.
  const std::string noPayload = json{{"sig", "AAAA"}, {"payload", ""}}.dump();
  for (const char* env : {static_cast<const char*>(nullptr), "1", "1 ", "yes", "0"}) {
    if (env)
      setenv("JUV_AGENT_INSTALL_REQUIRE_SIG", env, 1);
    else
      unsetenv("JUV_AGENT_INSTALL_REQUIRE_SIG");
    const bool allowed = env && std::string(env) == "0";
    for (const std::string& body : {payload, noPayload}) {
      auto r = parseAgentInstallRegistry(body);
      EXPECT_EQ(r.ok(), allowed) << (env ? env : "(unset)");
      if (!allowed) {
        EXPECT_EQ(r.error().msg, "agent-install thiếu chữ ký (JUV_AGENT_INSTALL_REQUIRE_SIG=1)");
      }
    }
  }
  unsetenv("JUV_AGENT_INSTALL_REQUIRE_SIG");
}

TEST(AgentInstallRegistry, FetchNeedsLoginAndA2xx) {
  namespace fc = auth::fakecloud;
  auto none = FetchRegistry();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().msg.rfind("cần đăng nhập: ", 0), 0u) << none.error().msg;
  EXPECT_TRUE(none.error().is(KindChuaDangNhap));

  ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", {}}).ok());
  const std::string payload = R"({"node":{"version":"v1"}})";
  fc::script({{"method", "GET"},
              {"path", "/api/app/agent-install"},
              {"status", 299},
              {"body", envelope(payload)},
              {"times", 1}});
  auto r = FetchRegistry();
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->node.version, "v1");
  // A 204 reaches the parser: its empty body is an unsigned registry.
  fc::script({{"method", "GET"}, {"path", "/api/app/agent-install"}, {"status", 204}, {"times", 1}});
  EXPECT_EQ(FetchRegistry().error().msg, "agent-install thiếu chữ ký (JUV_AGENT_INSTALL_REQUIRE_SIG=1)");
  fc::script({{"method", "GET"}, {"path", "/api/app/agent-install"}, {"status", 300}, {"body", "x"}, {"times", 1}});
  EXPECT_EQ(FetchRegistry().error().msg, "agent-install HTTP 300");
  auto log = fc::log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["headers"]["authorization"], "Bearer tok");
}

TEST_F(NodeTest, InstallsThePrivateRuntimeOnceAndCleanly) {
  Registry reg = publishNode("v22.0.0");
  std::vector<std::pair<int, std::string>> steps;
  std::mutex mu;
  auto prog = [&](int p, const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    steps.emplace_back(p, l);
  };
  // Two callers at once: one download, the second finds the runtime.
  Result<NodePair> a = Err(""), b = Err("");
  std::thread t1([&] { a = EnsureNode(reg, prog); });
  std::thread t2([&] { b = EnsureNode(reg, prog); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error().msg;
  ASSERT_TRUE(b.ok()) << b.error().msg;
  EXPECT_EQ(a->node, c + "/node/bin/node");
  EXPECT_EQ(gets(), 1u);
  auto v = runWithNodeHan(a->node, std::chrono::seconds(5), a->node, {"--version"});
  EXPECT_EQ(v.out, "v22.0.0\n");
  EXPECT_TRUE(fs::exists(c + "/node/bin/npm"));
  auto has = [&](int p, const std::string& l) {
    return std::find(steps.begin(), steps.end(), std::make_pair(p, l)) != steps.end();
  };
  EXPECT_TRUE(has(5, "Tải Node.js v22.0.0…"));
  EXPECT_TRUE(has(85, "Giải nén Node.js…"));
  EXPECT_TRUE(has(100, "Đã cài Node.js"));
  EXPECT_TRUE(has(100, "Đã có Node.js"));
  EXPECT_FALSE(fs::exists(c + "/node.new"));
  EXPECT_FALSE(fs::exists(c + "/node.old"));
  EXPECT_TRUE(fs::is_empty(t + "/tmp")) << "the downloaded archive is removed";
  EXPECT_EQ(TimNode(), c + "/node/bin/node");
}

TEST_F(NodeTest, RefusesWhatCannotBeCheckedAndKeepsTheOldRuntime) {
  Registry reg = publishNode("v22.0.0");
  ASSERT_TRUE(EnsureNode(reg, {}).ok());
  const std::string before = readAll(c + "/node/bin/node");

  Registry wrong = publishNode("v23.0.0");
  const std::string actual = artifactsign::Sha256Hex(readAll(t + "/node-v23.0.0-linux-x64.tar.gz"));
  wrong.node.sha256["linux/amd64"] = std::string(64, 'a');
  auto r = taiNode(wrong, 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "SHA256 Node lệch (want " + std::string(64, 'a') + " got " + actual + ")");
  EXPECT_EQ(readAll(c + "/node/bin/node"), before);

  files->clearLog();
  Registry noAsset = wrong;
  noAsset.node.asset.clear();
  noAsset.node.asset["windows/amd64"] = "node.zip";
  EXPECT_EQ(taiNode(noAsset, 0, {}).error().msg, "không có bản Node prebuilt cho linux/amd64");
  Registry noDigest = wrong;
  noDigest.node.sha256.clear();
  EXPECT_EQ(taiNode(noDigest, 0, {}).error().msg, "không có SHA256 cho Node v23.0.0");
  EXPECT_EQ(gets(), 0u);

  // An archive without npm: refused after unpacking, staging gone, old kept.
  Registry noNpm = publishNode("v24.0.0", false);
  setenv("JUV_NODE_ROOT", (t + "/n").c_str(), 1);
  auto n = taiNode(noNpm, 0, {});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().msg, "giải nén xong nhưng không thấy node/npm tại " + t + "/n.new");
  EXPECT_FALSE(fs::exists(t + "/n.new"));
  EXPECT_FALSE(fs::exists(t + "/n"));
}

TEST_F(NodeTest, MinimumVersionOnlyCountsThePrivateRuntime) {
  Registry reg = publishNode("v22.0.0");
  // A node and npm on PATH satisfy EnsureNode, whatever their age...
  writeFile(t + "/path/node", nodeScript("v16.0.0"), 0755);
  writeFile(t + "/path/npm", "#!/bin/sh\n", 0755);
  auto any = EnsureNode(reg, {});
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->node, t + "/path/node");
  EXPECT_EQ(gets(), 0u);
  // ...but never EnsureNodeMin.
  ASSERT_TRUE(EnsureNodeMin(reg, 20).ok());
  EXPECT_EQ(gets(), 1u);
  EXPECT_EQ(TimNode(), c + "/node/bin/node");

  // An old private node is replaced.
  writeFile(c + "/node/bin/node", nodeScript("v18.19.0"), 0755);
  ASSERT_TRUE(EnsureNodeMin(reg, 20).ok());
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(readAll(c + "/node/bin/node"), nodeScript("v22.0.0"));
  // One that does not answer: no download, the probe's error.
  writeFile(c + "/node/bin/node", nodeScript("v22.0.0", 10), 0755);
  auto st = EnsureNodeMin(reg, 20);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg.rfind("node JUV không trả lời --version: ", 0), 0u) << st.error().msg;
  EXPECT_EQ(gets(), 2u);
}

TEST_F(NodeTest, UnpackingKeepsEveryEntryInside) {
  const std::string stage = t + "/stage";
  fs::create_directories(stage);
  // Zip: a name climbing with back slashes, and a folder entry with no files.
  sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.writestr('ok/a.txt','a');"
     " z.writestr('empty/',''); z.writestr('..\\\\\\\\..\\\\\\\\evil.txt','x'); z.close()\" '" +
     t + "/e.zip'");
  auto z = extractZipFlat(t + "/e.zip", stage);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().msg, "đường dẫn thoát ra ngoài thư mục đích: ..\\..\\evil.txt");
  EXPECT_FALSE(fs::exists(t + "/evil.txt"));
  EXPECT_FALSE(fs::exists(fs::path(t).parent_path() / "evil.txt"));
  EXPECT_TRUE(fs::is_directory(stage + "/empty"));

  // Tar: a hard link is skipped, a link climbing out is refused.
  fs::remove_all(stage);
  fs::create_directories(stage);
  sh("python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz');"
     " i=tarfile.TarInfo('top/f'); d=b'data'; i.size=len(d); t.addfile(i,io.BytesIO(d));"
     " h=tarfile.TarInfo('top/h'); h.type=tarfile.LNKTYPE; h.linkname='top/f'; t.addfile(h);"
     " s=tarfile.TarInfo('top/sub/ok'); s.type=tarfile.SYMTYPE; s.linkname='../f'; t.addfile(s);"
     " t.close()\" '" +
     t + "/h.tgz'");
  ASSERT_TRUE(extractTarGzFlat(t + "/h.tgz", stage).ok());
  EXPECT_TRUE(fs::exists(stage + "/f")) << "a lone top folder is lifted";
  EXPECT_FALSE(fs::exists(stage + "/h"));
  EXPECT_TRUE(fs::is_symlink(stage + "/sub/ok"));

  struct LinkCase {
    const char* path;
    const char* text;
    const char* err;
  } links[] = {
      {"sub/l", "../../x", "symlink thoát root: {root}/sub/l → ../../x"},
      {"sub/l", "../other/x", ""},
      {"l", "/etc/passwd", "symlink đích abs bị từ chối: /etc/passwd"},
      {"l", "C:x", "symlink đích abs bị từ chối: C:x"},
      {"l", "", "symlink rỗng"},
  };
  for (const auto& l : links) {
    std::string want = l.err;
    if (size_t at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, stage);
    auto st = kiemSymlinkTrongRoot(stage, stage + "/" + l.path, l.text);
    EXPECT_EQ(st.ok() ? "" : st.error().msg, want) << l.text;
  }

  // An entry written through a link the archive placed is refused.
  fs::remove_all(stage);
  fs::create_directories(stage);
  sh("python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz');"
     " s=tarfile.TarInfo('a/l'); s.type=tarfile.SYMTYPE; s.linkname='.'; t.addfile(s);"
     " s=tarfile.TarInfo('a/l/m'); s.type=tarfile.SYMTYPE; s.linkname='../../x'; t.addfile(s);"
     " t.close()\" '" +
     t + "/l.tgz'");
  EXPECT_FALSE(extractTarGzFlat(t + "/l.tgz", stage).ok());

  // findNamedFile passes over a folder of that name and a case variant.
  writeFile(t + "/find/a/photon_rs_bg.wasm/x", "");
  writeFile(t + "/find/b/Photon_rs_bg.wasm", "");
  writeFile(t + "/find/c/photon_rs_bg.wasm", "");
  EXPECT_EQ(findNamedFile(t + "/find", "photon_rs_bg.wasm"), t + "/find/c/photon_rs_bg.wasm");
  EXPECT_EQ(findNamedFile(t + "/find", "nope"), "");
}

TEST_F(NodeTest, NpmRunsWithThePrivateRuntimeFirstOnPath) {
  const std::string nodeDir = t + "/nd";
  writeFile(nodeDir + "/node", nodeScript("v22.0.0"), 0755);
  // The inherited PATH already holds both entries: each appears once, in front.
  setenv("PATH", (t + "/path:" + c + "/npm-global/bin:" + nodeDir).c_str(), 1);
  auto r = runWithNodeHan(nodeDir + "/node", std::chrono::seconds(5), "/bin/sh", {"-c", "echo \"$PATH\""});
  ASSERT_TRUE(r.status.ok()) << r.status.error().msg;
  EXPECT_EQ(r.out, nodeDir + ":" + c + "/npm-global/bin:" + t + "/path\n");

  // A failing npm: its exit and the last 800 bytes of its output.
  std::string out(2000, 'o');
  out.replace(1200, 5, "TAIL>");
  writeFile(t + "/fake-npm", "#!/bin/sh\nprintf '%s' '" + out + "'\nexit 1\n", 0755);
  auto st = npmCaiGoi(AgentSpec{"npm", "x", "x", {}}, nodeDir + "/node", t + "/fake-npm", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "npm install lỗi: exit status 1\n…" + out.substr(1200));

  // A real npm installs a local package into the private prefix.
  const std::string pkg = t + "/pkg/package";
  writeFile(pkg + "/package.json", R"({"name":"x-cli","version":"1.0.0","bin":{"x":"cli.js"}})");
  writeFile(pkg + "/cli.js", "#!/usr/bin/env node\nconsole.log('x')\n", 0755);
  sh("tar czf '" + t + "/x-cli-1.0.0.tgz' -C '" + t + "/pkg' package");
  setenv("npm_config_offline", "true", 1);
  setenv("npm_config_update_notifier", "false", 1);
  setenv("npm_config_cache", (t + "/npm-cache").c_str(), 1);
  auto real = npmCaiGoi(AgentSpec{"npm", t + "/x-cli-1.0.0.tgz", "x", {}}, "/usr/bin/node", "/usr/bin/npm", true);
  ASSERT_TRUE(real.ok()) << real.error().msg;
  EXPECT_EQ(timBinSauCai("x", "npm", "linux", NpmPrefix() + "/bin", nullptr), c + "/npm-global/bin/x");
  EXPECT_EQ(timBinSauCai("y", "npm", "linux", NpmPrefix() + "/bin", [](const std::string&) { return "/opt/y"; }),
            "/opt/y");
  EXPECT_EQ(timBinSauCai("", "npm", "linux", NpmPrefix() + "/bin", nullptr), "");
}

}  // namespace
}  // namespace juv::installkit
