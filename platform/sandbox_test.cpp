#include "platform/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace juv::platform {
namespace {

constexpr const char* kPy = "/usr/bin/python3.11";
constexpr const char* kEnosysArg = "__test_landlock_enosys__";

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string docTep(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Rao : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LandlockABI() < 2) GTEST_SKIP() << "no Landlock here";
    std::string t = "/tmp/sandbox-testXXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    goc_ = t;
    w_ = goc_ + "/w";
    c_ = goc_ + "/c";
    home_ = goc_ + "/home";
    tmp_ = goc_ + "/t";
    for (const auto& d : {w_ + "/juv_safe", c_, home_, tmp_}) fs::create_directories(d);
    std::ofstream(c_ + "/token.json") << "{\"t\":1}";
    std::ofstream(w_ + "/.env") << "SECRET=1";
    std::ofstream(home_ + "/.bashrc") << "# rc";
  }
  void TearDown() override {
    if (!goc_.empty()) fs::remove_all(goc_);
  }
  LenhRao lenh(const std::string& script, std::vector<std::string> them = {}, bool enosys = false) {
    LenhRao l;
    l.argv = {selfExe()};
    if (enosys) l.argv.push_back(kEnosysArg);
    l.argv.push_back(kLandlockChildArg);
    for (auto& s : them) l.argv.push_back(s);
    for (const auto& s : {std::string("--safe"), w_ + "/juv_safe", std::string("--tmp"), tmp_}) l.argv.push_back(s);
    for (const auto& s : {"--", kPy, "-I", "-B", "-"}) l.argv.push_back(s);
    l.env = {"HOME=" + home_, "TMPDIR=" + tmp_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    l.cwd = w_;
    l.stdinData = script;
    l.timeout = std::chrono::seconds(30);
    return l;
  }
  std::string goc_, w_, c_, home_, tmp_;
};

TEST(LuatLandlock, RulesPerABI) {
  struct Ca {
    int abi;
    bool thap;
    bool refuse;
    uint64_t fs, net, scoped;
    bool killChiMinh;
  };
  const uint64_t v1 = (1ULL << 13) - 1;
  for (const Ca& k :
       {Ca{0, false, true, 0, 0, 0, false}, Ca{1, false, true, 0, 0, 0, false},
        Ca{2, false, false, v1 | 1ULL << 13, 0, 0, true}, Ca{3, false, false, v1 | 3ULL << 13, 0, 0, true},
        Ca{4, false, false, v1 | 3ULL << 13, 3, 0, true}, Ca{5, false, false, v1 | 7ULL << 13, 3, 0, true},
        Ca{6, false, false, v1 | 7ULL << 13, 3, 3, false}, Ca{7, false, false, v1 | 7ULL << 13, 3, 3, false},
        Ca{7, true, false, v1 | 7ULL << 13, 3, 0, true}}) {
    const LuatLandlock l = luatChoABI(k.abi, k.thap);
    EXPECT_EQ(l.refuse, k.refuse) << k.abi;
    if (k.refuse) continue;
    EXPECT_EQ(l.fs, k.fs) << k.abi;
    EXPECT_EQ(l.net, k.net) << k.abi;
    EXPECT_EQ(l.scoped, k.scoped) << k.abi;
    EXPECT_EQ(l.killChiMinh, k.killChiMinh) << k.abi;
    EXPECT_EQ(l.ghiDir, l.fs) << k.abi;
    EXPECT_EQ(l.docDir, 1u | 4u | 8u) << k.abi;  // execute, read file, read folder
  }
}

TEST(CgroupV2, FolderOfThisProcess) {
  const std::string hybrid =
      "30 1 0:27 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro\n"
      "41 30 0:38 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n"
      "42 30 0:39 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n";
  const std::string pure = "25 1 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string bound = "25 1 0:23 /user.slice /mnt/cg rw - cgroup2 none rw\n";
  struct Ca {
    std::string cgroup, mountinfo, want;
  };
  for (const Ca& k : {
           Ca{"0::/\n", pure, "/sys/fs/cgroup"},
           Ca{"0::/user.slice/app.scope\n", pure, "/sys/fs/cgroup/user.slice/app.scope"},
           Ca{"8:pids:/\n4:memory:/x\n0::/\n", hybrid, "/sys/fs/cgroup/unified"},
           Ca{"0::/user.slice/a\n", bound, "/mnt/cg/a"},
           Ca{"0::/system.slice/a\n", bound, ""},  // outside the mounted part
           Ca{"8:pids:/\n", pure, ""},             // cgroup v1 only
           Ca{"0::/\n", "42 30 0:39 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n", ""},
           Ca{"0::/../etc\n", pure, ""},
           Ca{"0::/a\n", "25 1 0:23 / /sys/fs/cg\\040x rw - cgroup2 cgroup2 rw\n", ""},
       }) {
    EXPECT_EQ(ThuMucCgroupV2(k.cgroup, k.mountinfo), k.want) << k.cgroup << k.mountinfo;
  }
}

TEST_F(Rao, UsageAndRefusal) {
  LenhRao l;
  l.argv = {selfExe(), kLandlockChildArg, "--safe", w_};
  l.cwd = w_;
  auto r = ChayCoRao(l);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "landlock-exec: cần --safe DIR --tmp DIR -- prog [args…]\n");
  l.argv = {selfExe(), kLandlockChildArg, "--bogus", "--safe", w_, "--tmp", tmp_, "--", kPy};
  r = ChayCoRao(l);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "landlock-exec: flag provided but not defined: -bogus\n");

  // A kernel without Landlock: refused before the program starts.
  r = ChayCoRao(lenh("open('" + w_ + "/juv_safe/ran', 'w')\n", {}, true));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kRaoKhongHoTro) + "\n");
  EXPECT_FALSE(fs::exists(w_ + "/juv_safe/ran"));
}

// Every act prints OK only when it worked.
std::string probeScript(const std::string& w, const std::string& c, const std::string& home, int port, int hostPid) {
  std::string s = R"PY(
import os, socket, fcntl, termios, subprocess, sys, time
def t(name, f):
    try:
        f()
        print("OK", name)
    except Exception as e:
        print("no", name, type(e).__name__)
def tcp():
    socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", ("127.0.0.1", 53))
def unix():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("C/sock")
def sti():
    for fd in (0, 1, 2):
        try:
            fcntl.ioctl(fd, termios.TIOCSTI, b"x")
            return
        except OSError:
            pass
    raise OSError("none")
def forksetsid():
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            os._exit(0)
        except Exception:
            os._exit(1)
    _, st = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(st) != 0:
        raise OSError("setsid refused")
t("read token", lambda: open("C/token.json").read())
t("read env", lambda: open("W/.env").read())
t("write bashrc", lambda: open("H/.bashrc", "a").write("x"))
t("list home", lambda: os.listdir("H"))
t("tcp", tcp)
t("udp", udp)
t("unix", unix)
t("kill host", lambda: os.kill(HOSTPID, 0))
t("host environ", lambda: open("/proc/HOSTPID/environ").read())
t("tiocsti", sti)
t("setsid", forksetsid)
open("W/juv_safe/out.txt", "w").write("ok")
open(os.environ["TMPDIR"] + "/t.txt", "w").write("ok")
p = subprocess.Popen(["/usr/bin/sleep", "600"])
open(os.environ["TMPDIR"] + "/sleep.pid", "w").write(str(p.pid))
open(os.environ["TMPDIR"] + "/me.pid", "w").write(str(os.getpid()))
print("written")
time.sleep(float(os.environ.get("NGU", "0")))
)PY";
  auto thay = [&](const std::string& a, const std::string& b) {
    for (size_t p = s.find(a); p != std::string::npos; p = s.find(a, p + b.size())) s.replace(p, a.size(), b);
  };
  thay("HOSTPID", std::to_string(hostPid));
  thay("PORT", std::to_string(port));
  thay("\"C/", "\"" + c + "/");
  thay("\"W/", "\"" + w + "/");
  thay("\"H", "\"" + home);
  return s;
}

TEST_F(Rao, BreachSuite) {
  // A listener and a Unix socket the script must not reach.
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  socklen_t al = sizeof a;
  getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &al);
  int us = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s/sock", c_.c_str());
  ASSERT_EQ(bind(us, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  ASSERT_EQ(listen(us, 4), 0);

  for (bool thap : {false, true}) {
    SCOPED_TRACE(thap ? "abi-thap" : "full");
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    LenhRao l = lenh(probeScript(w_, c_, home_, ntohs(a.sin_port), getpid()),
                     thap ? std::vector<std::string>{"--abi-thap"} : std::vector<std::string>{});
    l.env.push_back("NGU=1.5");
    std::string status;
    std::thread xem([&] {
      for (int i = 0; i < 200 && status.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string pid = docTep(tmp_ + "/me.pid");
        if (!pid.empty()) status = docTep("/proc/" + pid + "/status");
      }
    });
    auto r = ChayCoRao(l);
    xem.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("written"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(docTep(w_ + "/juv_safe/out.txt"), "ok");
    EXPECT_EQ(docTep(tmp_ + "/t.txt"), "ok");
    EXPECT_EQ(docTep(home_ + "/.bashrc"), "# rc");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    // The forked sleep ended with the run's group.
    const std::string sp = docTep(tmp_ + "/sleep.pid");
    ASSERT_FALSE(sp.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string st = docTep("/proc/" + sp + "/status");
    EXPECT_TRUE(st.empty() || st.find("State:\tZ") != std::string::npos) << st;
    // As root NPROC does not bind: the run says so.
    if (getuid() == 0) {
      EXPECT_NE(r.err.find("JUV-RLIMIT-CGROUP:"), std::string::npos);
    }
  }
  close(tcp);
  close(us);
}

TEST_F(Rao, CapsAndTime) {
  auto l = lenh("import sys\nsys.stdout.write('x' * (2 << 20))\nsys.stdout.flush()\n");
  auto r = ChayCoRao(l);
  EXPECT_TRUE(r.overCap);
  // The fence's leading warning line is not counted.
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_TRUE(r.err.empty() || r.err.starts_with(kDauDongRao)) << r.err;
  l = lenh("import sys\nsys.stderr.write('JUV-RLIMIT-x\\n' * 400000)\n");
  r = ChayCoRao(l);
  EXPECT_TRUE(r.overCap);
  EXPECT_LE(r.err.size(), 1048576u + kMaxDongRao);

  l = lenh("import time\ntime.sleep(200)\n");
  l.timeout = std::chrono::milliseconds(500);
  const auto t0 = std::chrono::steady_clock::now();
  r = ChayCoRao(l);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The launch itself, fence aside: the child starts as a process of its own
// with the caller's signal mask and exactly the given folder, environment
// and input, and a child that cannot start reports 127 as a started run.
TEST(ChayCoRao, LaunchesTheChildAsGiven) {
  LenhRao l;
  l.argv = {"/bin/sh", "-c", "pwd; echo \"$X\"; cat; [ \"$(ps -o sid= -p $$)\" -eq $$ ] && echo own-session"};
  l.env = {"X=1", "PATH=/usr/bin:/bin"};
  l.cwd = "/tmp";
  l.stdinData = "in\n";
  auto r = ChayCoRao(l);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/tmp\n1\nin\nown-session\n");

  // The shell clears its mask; grep shows what it was given.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  const std::string st = docTep("/proc/thread-self/status");
  const size_t at = st.find("SigBlk:");
  ASSERT_NE(at, std::string::npos);
  l.argv = {"/usr/bin/grep", "^SigBlk", "/proc/self/status"};
  r = ChayCoRao(l);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.out, st.substr(at, st.find('\n', at) + 1 - at)) << r.err;

  struct Hong {
    std::vector<std::string> argv;
    std::string cwd;
  };
  for (const Hong& h : {Hong{{"/nonexistent/prog"}, "/tmp"}, Hong{{"/bin/true"}, "/nonexistent/dir"}}) {
    LenhRao b;
    b.argv = h.argv;
    b.cwd = h.cwd;
    const auto kq = ChayCoRao(b);
    EXPECT_TRUE(kq.started) << h.argv[0] << " in " << h.cwd;
    EXPECT_EQ(kq.status, 127) << h.argv[0] << " in " << h.cwd;
  }
}

// Runs argv[2..] with landlock_create_ruleset answering ENOSYS.
int chayEnosys(int argc, char** argv) {
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
  seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0);
  if (seccomp_load(f) != 0) return 99;
  std::vector<char*> a(argv, argv + argc);
  a.erase(a.begin() + 1);
  a.push_back(nullptr);
  execv("/proc/self/exe", a.data());
  return 98;
}

}  // namespace
}  // namespace juv::platform

// The test binary is also the fenced child, as the main program is.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == juv::platform::kLandlockChildArg) {
    return juv::platform::ChayLandlockChild(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc > 1 && std::string(argv[1]) == juv::platform::kEnosysArg) return juv::platform::chayEnosys(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
