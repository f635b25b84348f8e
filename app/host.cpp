// Host start-up and shutdown, in the order the rest of the system relies on.
#include "app/host.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/builtins.h"
#include "app/flags.h"
#include "app/instance.h"
#include "app/netbind.h"
#include "internal/auth/client.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/server.h"
#include "internal/installkit/agentcli.h"
#include "internal/logx/log.h"
#include "internal/pluginhost/manager.h"
#include "internal/relay/relay.h"
#include "internal/safego/safego.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/request_source.h"
#include "internal/server/features/addons/updates.h"
#include "internal/server/server.h"
#include "internal/server/tables.h"
#include "internal/updater/version.h"
#include "platform/platform.h"
#include "web/web_files.h"

namespace juv::app {

namespace {

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

void openBrowser(const std::string& url) {
  if (!platform::OpenURL(url).ok()) {
    std::printf("Không tự mở được trình duyệt, hãy mở thủ công: %s\n", url.c_str());
    std::fflush(stdout);
  }
}

// Quit state: closed once, by the shutdown route or a stop signal.
class QuitState {
 public:
  void Quit() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

std::string hostURLOf(const httpd::Listener& l) { return "http://" + l.Addr(); }

// How deep below a state folder left-over temporaries are looked for (the
// configuration folder holds the add-ons' folders and theirs).
constexpr int kStateDepth = 3;

}  // namespace

int runHost(std::vector<std::string> args) {
  server::prepareTables();
  args.erase(std::remove(args.begin(), args.end(), "-juv-gui-session"), args.end());

  FlagParse fp = ParseHostFlags(args);
  if (fp.outcome == FlagParse::kHelp) {
    std::fputs(UsageText().c_str(), stderr);
    return 0;
  }
  if (fp.outcome == FlagParse::kError) {
    std::fprintf(stderr, "%s\n%s", fp.error.c_str(), UsageText().c_str());
    return 2;
  }
  HostFlags flags = fp.flags;
  // The relay's tunnel key is masked in the log from here on, before any
  // other thread logs; its login-change hook is installed with it.
  (void)relay::svc();

  // The host's own background work, stopped and joined before the server goes.
  safego::TaskGroup tasks;

  flags.host = resolveBindHost(flags.host);

  waitPreviousPIDIfNeeded();
  // A host started from an agent's terminal must not hand that conversation's
  // pass on: every process carrying it is ended with that agent.
  ::unsetenv("JUV_CONV_KEY");
  // The model proxy's management password goes to the proxy alone, never
  // to another program the host starts.
  ::unsetenv("MANAGEMENT_PASSWORD");

  auto dir = config::Dir();
  if (!dir.ok()) logx::Fatalf("không xác định được thư mục cấu hình: {}", dir.error().msg);
  const std::string cfg = *dir;

  const std::string probeURL = fmt::format("http://{}:{}", flags.host, flags.port);

  // Installing into the per-user program folder comes with self-install;
  // without it there is never an older host it failed to stop.
  const bool selfInstallFailedStop = false;

  RunningHost running = findRunningJUV(probeURL, flags.host, cfg);
  if (running.found) {
    bool mayTakeOver = !selfInstallFailedStop && !envIsOne("JUV_NO_INSTALL") && !envIsOne("JUV_HOST_PHU") &&
                       flags.webDir.empty() && isNewerThanRunning(running.version, updater::HostVersion);
    if (!mayTakeOver) {
      if (!flags.noBrowser) openBrowser(running.url);
      return 0;
    }
    logx::Printf("đang thay thế bản JUV cũ ({}) tại {} bằng bản {}...", logx::Quote(running.version), running.url,
                 updater::HostVersion);
    if (!shutdownRunningJUV(running.url, cfg, std::chrono::seconds(8))) {
      logx::Printf("cảnh báo: bản JUV cũ tại {} không thoát kịp — mở lại bản đang chạy", running.url);
      if (!flags.noBrowser) openBrowser(running.url);
      return 0;
    }
  }

  std::shared_ptr<httpd::FileSystem> web;
  if (!flags.webDir.empty()) {
    logx::Printf("DEV: phục vụ web/ từ {} (sửa file + refresh, khỏi build host)", flags.webDir);
    web = httpd::DiskFS(flags.webDir);
  } else {
    web = httpd::SubFS(httpd::EmbeddedFS(webfiles::Files(), webfiles::Count()), "web");
    if (!web) logx::Fatalf("không nạp được tài nguyên web: {}", "thiếu thư mục web trong bản nhúng");
  }

  InstanceLock lock;
  if (!claimSingleInstance(cfg, lock)) return 3;

  // A write cut short by a kill leaves its temporary behind; the state folders
  // are this host's alone now.
  {
    int n = fsx::DonTepTam(cfg, kStateDepth);
    if (!flags.pluginsDir.empty()) n += fsx::DonTepTam(flags.pluginsDir, kStateDepth);
    if (n > 0) logx::Printf("đã dọn {} tệp tạm của lần ghi dở", n);
  }

  auth::SetDeviceID(config::DeviceID());
  auth::SetAppVersion(updater::HostVersion);

  std::string pluginsDir =
      flags.pluginsDir.empty() ? (std::filesystem::path(cfg) / "plugins").string() : flags.pluginsDir;
  pluginhost::Manager mgr(pluginsDir, (std::filesystem::path(cfg) / "plugins_state.json").string());
  if (auto st = mgr.Discover(); !st.ok()) logx::Printf("cảnh báo: quét plugin lỗi: {}", st.error().msg);
  donAddonKhoiDong(mgr, cfg);
  // Installed add-ons follow the signed registry before the server listens;
  // a developer's own add-on folder is left as it is.
  if (!envIsOne("JUV_DEV_PLUGINS")) (void)server::AutoUpgradePlugins(mgr);

  long long wantPort = flags.port;
  auto listener = listenOn(flags.host, (wantPort < 0 || wantPort > 65535) ? -1 : static_cast<int>(wantPort));
  if (!listener.ok()) logx::Fatalf("không mở được cổng localhost: {}", listener.error().msg);
  std::shared_ptr<httpd::Listener> main = *listener;
  const std::string hostURL = hostURLOf(*main);

  const std::string portFile = (std::filesystem::path(cfg) / "cong").string();
  (void)fsx::GhiChac(portFile, std::to_string(main->Port()) + "\n", 0644);

  mgr.SetHostURL(hostURL);
  mgr.StartHooks();

  QuitState quit;
  std::atomic<bool> signalled{false};
  std::thread signals([&] {
    if (platform::WaitStopSignal() != 0) signalled = true;
    quit.Quit();
  });

  // The thread that serves the listener is there before the server is built
  // and waits for it: on a busy machine a thread that wakes runs much sooner
  // than a new one, and the first request is answered that much earlier.
  std::promise<httpd::HttpServer*> serverBuilt;
  std::thread serveMain([&main, built = serverBuilt.get_future()]() mutable {
    httpd::HttpServer* h = built.get();
    if (!h) return;
    Status st = h->Serve(main);
    if (!st.ok()) logx::Fatalf("server lỗi: {}", st.error().msg);
  });
  struct KhongMo {  // a start that fails on the way leaves the thread nothing to serve
    std::promise<httpd::HttpServer*>& p;
    std::thread& t;
    bool daMo = false;
    ~KhongMo() {
      if (daMo) return;
      p.set_value(nullptr);
      t.join();
    }
  } khongMo{serverBuilt, serveMain};

  auto srv = server::Server::New(
      web, &mgr, [&quit] { quit.Quit(); }, hostURL);
  srv->TakeOverAgentProcesses(cfg);
  srv->NapGiayThongHanh();

  httpd::HttpServer http(srv->Handler(), httpd::ServerOptionsFromEnv());
  serverBuilt.set_value(&http);
  khongMo.daMo = true;
  // The shared patterns compile once the host answers, so that on a busy
  // machine they take no time from its start; a request that needs one first
  // compiles or waits for that one. A pattern that does not compile still
  // stops the host.
  tasks.Go("server/compileAllPatterns", [] { server::compileAllPatterns(); });

  std::thread serveLoopback;
  if (!isLoopbackIP(main->IP())) {
    auto lo = httpd::Listen("127.0.0.1", main->Port());
    if (!lo.ok()) {
      logx::Printf("cảnh báo: không mở được loopback listener cho ingest: {}", lo.error().msg);
    } else {
      auto l = *lo;
      serveLoopback = std::thread([&http, l] {
        Status st = http.Serve(l);
        if (!st.ok()) logx::Printf("loopback listener lỗi: {}", st.error().msg);
      });
      logx::Printf("nghe thêm loopback http://127.0.0.1:{} (cho ingest agent)", main->Port());
    }
  }

  // The relay pipes the cloud's streams to a loopback listener of their own,
  // so that a forwarded request never passes for a caller on this machine.
  httpd::Handler relayed = [h = srv->Handler()](httpd::ResponseWriter& w, httpd::Request& r) {
    server::nhanTuHamRelay(r);
    h(w, r);
  };
  httpd::HttpServer relayHTTP(relayed, httpd::ServerOptionsFromEnv());
  std::thread serveRelay;
  if (auto rl = httpd::Listen("127.0.0.1", 0); !rl.ok()) {
    logx::Printf("cảnh báo: không mở được cổng cho hầm relay: {}", rl.error().msg);
  } else {
    auto l = *rl;
    serveRelay = std::thread([&relayHTTP, l] {
      Status st = relayHTTP.Serve(l);
      if (!st.ok()) logx::Printf("cổng hầm relay lỗi: {}", st.error().msg);
    });
    relay::svc().SetHostURL(hostURLOf(*l));
    tasks.Go("relay/Resume", [] { relay::svc().Resume(); });
  }

  std::printf("JUV đang chạy tại %s\n", hostURL.c_str());
  std::fflush(stdout);

  if (!flags.noBrowser) openBrowser(hostURL);

  // The agent programs on this machine, so a new chat can offer them.
  // Then the pinned OpenCode and pi, after the scan so its rows do not
  // cover the registration; the waits between download attempts end at stop.
  installkit::datNghiTai([&tasks](std::chrono::milliseconds d) { tasks.Sleep(tasks.Token(), d); });
  tasks.Go("server/QuetAgent", [s = srv.get()] {
    if (!s->ShuttingDown()) s->QuetAgent();
    if (s->ShuttingDown()) return;
    if (installkit::quyetTuCaiAgentCLI())
      s->TuCaiAgentCLI();
    else
      logx::Line("tự cài agent CLI: tắt (JUV_NO_UPDATE / JUV_DEV_PLUGINS / JUV_TAT_TU_CAI_CLI = 1)");
  });
  // The model proxy: installed when missing, else started when its port is
  // down; a developer run with its own add-on folder leaves it alone.
  if (!envIsOne("JUV_DEV_PLUGINS"))
    tasks.Go("server/cpa-boot", [s = srv.get()] {
      if (!s->ShuttingDown()) s->KhoiDongCPA();
    });
  // Once, two minutes after start, unless the host is stopping by then.
  tasks.After("server/DonGiayMoCoi", std::chrono::seconds(120), [s = srv.get()] {
    if (!s->ShuttingDown()) s->DonGiayMoCoi();
  });

  quit.Wait();

  // Shutdown sequence.
  srv->BeginShutdown();
  tasks.Stop();
  relay::svc().Shutdown();
  installkit::datNghiTai(nullptr);
  (void)mgr.Invoke("keep-awake", "stop", nullptr);
  relayHTTP.Shutdown(std::chrono::seconds(1));
  if (serveRelay.joinable()) serveRelay.join();
  http.Shutdown(std::chrono::seconds(3));
  if (serveMain.joinable()) serveMain.join();
  if (serveLoopback.joinable()) serveLoopback.join();
  mgr.Shutdown();
  std::printf("Đã tắt JUV.\n");
  std::fflush(stdout);

  if (!signalled) platform::WakeStopSignalWaiter();
  signals.join();
  mgr.Shutdown();
  // The features stop in reverse order and join their work; then the shared
  // services go, the session manager last.
  srv.reset();
  ::unlink(portFile.c_str());
  lock.Release();
  return 0;
}

}  // namespace juv::app
