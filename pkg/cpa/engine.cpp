// The engine process: port and API checks, the guarded start with its
// back-off, the detached start, the version probe, the start-up hook and
// the restart after a change.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"
#include "internal/procreap/procreap.h"
#include "pkg/cpa/khoa.h"
#include "pkg/cpa/manager.h"
#include "platform/platform.h"

extern char** environ;

namespace juv::cpa {

namespace {

constexpr std::chrono::milliseconds kPortProbe{500};
constexpr std::chrono::seconds kAPICheck{3};
constexpr std::chrono::seconds kModelList{4};
constexpr size_t kModelListCap = 4u << 20;
constexpr std::chrono::seconds kVersionRun{10};

std::string trimSpace(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

enum class Probe { Open, Refused, TimedOut };

Probe thuKetNoi(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::Refused;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Probe out = Probe::Refused;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    out = Probe::Open;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(kPortProbe.count()));
    if (n == 0) {
      out = Probe::TimedOut;
    } else if (n > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      out = err == 0 ? Probe::Open : Probe::Refused;
    }
  }
  ::close(fd);
  return out;
}

Status runDefault(const std::string& program, const std::vector<std::string>& args) {
  execx::KetQua k = execx::Ngan(program, args);
  if (k.status.ok()) return Status::Ok();
  std::string out = trimSpace(k.out);
  return Err(program + ": " + (out.empty() ? k.status.error().msg : out));
}

}  // namespace

Manager::Manager(int port) : port_(port), hostPhu_(port != kCongMacDinh) {
  portNgheFn = [this] { return portNghe(); };
  startServiceFn = [this] { return startService(); };
  spawnDetachedFn = [this] { return spawnDetached(); };
  boNow = [] { return std::chrono::steady_clock::now(); };
  run = runDefault;
  reload = [this] { reloadCPA(); };
  restart = [this] { khoiDongLaiEngine(); };
  applyKeyMode = [this] { (void)moKho(); };
  bay.reload = [this] { reloadCPA(); };
  bay.ghiKhoi = [] {
    KetQuaKhoi k = ghiKhoiKhoa(loadAPIKeys());
    return k.err.ok() && k.changed && k.compat;
  };
  bay.go = [this](std::function<void()> fn) { goChay(std::move(fn)); };
  dangNhap.go = bay.go;
  dangNhap.apModel = [this](const std::string& m) { return datModel(m); };
  dangNhap.sauKhiLuu = [this] {
    (void)ensureRunning();
    if (portAlive()) (void)startService();
  };
  choModels = [this] { return choModelsLen(); };
  bayGio = [] { return std::chrono::system_clock::now(); };
  mgmtBaseURL = [this] { return "http://127.0.0.1:" + std::to_string(port_); };
  mgmtHTTPDo = [](const std::string& method, const std::string& url, const std::string& bearer,
                  const std::optional<std::string>& body) -> Result<HttpReply> {
    httpc::Request rq;
    rq.method = method;
    rq.url = url;
    rq.headers.push_back({"Authorization", "Bearer " + bearer});
    if (body) {
      rq.headers.push_back({"Content-Type", "application/json"});
      rq.body = *body;
    }
    rq.timeout = std::chrono::seconds(12);
    rq.cap = 1u << 20;
    auto r = httpc::Perform(rq);
    if (!r.ok()) return Err(r.error().msg);
    return HttpReply{r->status, std::move(r->body)};
  };
}

std::string Manager::clientKey() const { return readCfgKhoa().APIKey; }
std::string Manager::modelHienTai() const { return readCfgKhoa().Model; }

bool Manager::portNghe() {
  for (int i = 0; i < 2; ++i) {
    Probe p = thuKetNoi(port_);
    if (p == Probe::Open) return true;
    if (p == Probe::Refused) return false;
  }
  return false;
}

bool Manager::portAlive() { return portNgheFn(); }

bool Manager::apiAlive() {
  httpc::Request rq;
  rq.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/models";
  rq.headers.push_back({"Authorization", "Bearer " + clientKey()});
  rq.timeout = kAPICheck;
  rq.cap = 1;
  rq.atCap = httpc::AtCap::Stop;
  auto r = httpc::Perform(rq);
  return r.ok() && r->status == 200;
}

Status Manager::ensureRunning() {
  Status st = batEngine(false);
  if (!st.ok() && !portAlive()) return st;
  std::call_once(quotaOnce_, [this] {
    if (quotaLoop) quotaLoop();
  });
  return st;
}

Status Manager::batEngine(bool boQuaBackoff) {
  if (portAlive()) return Status::Ok();
  {
    std::lock_guard lk(boMu_);
    auto now = boNow();
    if (!boQuaBackoff && coLanCuoi_) {
      auto wait = std::chrono::seconds(30);
      for (int i = 0; i < thatBai_ && wait < std::chrono::seconds(300); ++i) wait *= 2;
      if (wait > std::chrono::seconds(300)) wait = std::chrono::seconds(300);
      if (now - lanCuoi_ < wait) return Err(kErrBackoff);
    }
    lanCuoi_ = now;
    coLanCuoi_ = true;
  }
  Status st = batEngineThat();
  std::lock_guard lk(boMu_);
  thatBai_ = st.ok() ? 0 : thatBai_ + 1;
  return st;
}

Status Manager::batEngineThat() {
  if (startServiceFn().ok()) {
    for (int i = 0; i < soLanChoBat; ++i) {
      if (portAlive()) return Status::Ok();
      std::this_thread::sleep_for(nghiChoBat);
    }
  }
  if (portAlive()) return Status::Ok();
  return spawnDetachedFn();
}

Status Manager::spawnDetached() {
  const std::string bin = cpaBin();
  if (!fsx::CoFile(bin)) return Err("chưa cài CPA (" + bin + ")");
  // The password reaches this child alone: never the host's environment.
  ensureMgmtLaunch();
  std::string pw = mustMgmtPW();
  execx::Cmd cmd;
  cmd.path = bin;
  cmd.args = {"-config", cpaConfig()};
  cmd.dir = std::filesystem::path(bin).parent_path().string();
  if (auto st = execx::KiemTraCmd(&cmd); !st.ok()) return st;

  platform::DetachedSpec spec;
  spec.program = bin;
  spec.args = cmd.args;
  spec.dir = cmd.dir;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("MANAGEMENT_PASSWORD=", 0) == 0) continue;
    spec.env.emplace_back(kv);
  }
  spec.env.push_back("MANAGEMENT_PASSWORD=" + pw);
  std::error_code ec;
  std::filesystem::create_directories(stateDir(), ec);
  spec.logPath = cpaLogPath();
  auto pid = platform::StartDetached(spec);
  if (!pid.ok()) return Err(pid.error().msg);
  ::chmod(spec.logPath.c_str(), 0600);
  procreap::GoWait(*pid);
  for (int i = 0; i < soLanChoBat; ++i) {
    if (portAlive()) return Status::Ok();
    std::this_thread::sleep_for(nghiChoBat);
  }
  return Err("CPA không lên được cổng " + std::to_string(port_) + " — xem " + cpaLogPath());
}

std::string versionFromHelp(const std::string& out) {
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = line.find("Version: "); at != std::string::npos) {
      std::string rest = line.substr(at + 9);
      if (auto comma = rest.find(','); comma != std::string::npos && comma != 0) rest = rest.substr(0, comma);
      return trimSpace(rest);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

std::string Manager::cpaVersionOf(const std::string& bin) {
  if (!fsx::CoFile(bin)) return "";
  execx::KetQua k = execx::Chay(kVersionRun, true, "", bin, {"--help"});
  return versionFromHelp(k.out);
}

void Manager::tuLoLucKhoiDong() {
  if (!daCai()) {
    startInstall(false);
    return;
  }
  healShim();
  {
    std::lock_guard lk(threadsMu_);
    threads_.emplace_back([this] { nangBinaryCPA(); });
  }
  if (!portAlive()) (void)ensureRunning();
}

void Manager::reloadCPA() {
  if (portAlive()) khoiDongLaiEngine();
}

void Manager::khoiDongLaiEngine() {
  (void)stopService();
  for (int i = 0; i < 40 && portAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)batEngine(true);
  for (int i = 0; i < 60; ++i) {
    if (!fetchModelsRaw().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::vector<ModelData> Manager::fetchModelData() {
  std::vector<ModelData> out;
  httpc::Request rq;
  rq.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/models";
  rq.headers.push_back({"Authorization", "Bearer " + clientKey()});
  rq.timeout = kModelList;
  rq.cap = kModelListCap;
  auto r = httpc::Perform(rq);
  if (!r.ok() || r->truncated) return out;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto data = j.find("data");
  if (data == j.end() || !data->is_array()) return out;
  for (const auto& row : *data) {
    if (!row.is_object()) continue;
    ModelData d;
    if (auto it = row.find("id"); it != row.end() && it->is_string()) d.id = it->get<std::string>();
    if (auto it = row.find("owned_by"); it != row.end() && it->is_string()) d.ownedBy = it->get<std::string>();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ModelEntry> Manager::fetchModelsRaw() {
  std::vector<ModelEntry> out;
  for (const auto& d : fetchModelData()) {
    // "tk-<source>/<model>" rows are the per-source copies of a model.
    if (d.id.rfind("tk-", 0) == 0 && d.id.find('/', 3) != std::string::npos) continue;
    ModelEntry e;
    e.ID = d.id;
    e.Owner = d.ownedBy;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

std::vector<DongModel> dongCua(const std::vector<ModelData>& data) {
  std::vector<DongModel> rows;
  rows.reserve(data.size());
  for (const auto& d : data) rows.push_back({d.id, d.ownedBy});
  return rows;
}

}  // namespace

std::vector<std::string> Manager::Models() { return modelIDs(dongCua(fetchModelData())); }

TapSong Manager::TapTienTo() { return tapTienTo(dongCua(fetchModelData())); }

std::vector<std::string> Manager::ChuoiDuPhong(const std::string& model) {
  return chuoiDuPhong(dongCua(fetchModelData()), model);
}

Status Manager::DatModel(const std::string& model) {
  std::string m = trimSpace(model);
  if (m.empty()) return Status::Ok();
  LocalCfg c = readCfg(port_);
  c.Model = m;
  if (auto st = writeCfg(c, port_); !st.ok()) return st;
  MarkerRead mr = readMarker();
  if (!mr.ok) return Status::Ok();
  mr.m.Model = m;
  return writeMarker(mr.m);
}

}  // namespace juv::cpa
