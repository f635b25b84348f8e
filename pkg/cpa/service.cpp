// The primary host's background service: a user unit of systemd that starts
// the engine at login. A secondary host owns none and only ends its own
// engine. Stopping ends only this user's processes running the engine's
// program, never others by name or port.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/manager.h"
#include "platform/platform.h"

namespace juv::cpa {

namespace {

constexpr int kEndGraceMs = 3000;
const std::string kUnitFile = std::string(kUnitName) + ".service";

// A unit file value: "%" is a specifier there.
std::string unitEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One quoted word of ExecStart: quotes and backslashes escaped, "$" doubled
// so no variable is expanded.
std::string execWord(const std::string& s) {
  std::string out = "\"";
  for (char c : unitEscape(s)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string unitPath() { return fsx::Join({homeDir(), ".config", "systemd", "user", kUnitFile}); }

std::string unitText(const std::string& bin, const std::string& config, const std::string& envFile) {
  return "[Unit]\n"
         "Description=JUV Keppo CPA\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "EnvironmentFile=" +
         unitEscape(envFile) +
         "\n"
         "ExecStart=" +
         execWord(bin) + " -config " + execWord(config) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Status Manager::installService() {
  if (hostPhu_) return Err("host phụ: không cài dịch vụ nền");
  if (auto pw = mgmtPassword(); pw.ok()) (void)ensureMgmtEnvFile(*pw);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(unitPath()).parent_path(), ec);
  if (ec) return Err("tạo thư mục dịch vụ: " + ec.message());
  if (auto st = fsx::GhiChac(unitPath(), unitText(cpaBin(), cpaConfig(), mgmtEnvPath()), 0644); !st.ok()) return st;
  if (auto st = run("systemctl", {"--user", "daemon-reload"}); !st.ok()) return st;
  return run("systemctl", {"--user", "enable", kUnitName});
}

Status Manager::startService() {
  if (hostPhu_) return Err("host phụ: không có dịch vụ nền");
  // The unit reads the password from its environment file: bring it up to date.
  ensureMgmtLaunch();
  return run("systemctl", {"--user", "start", kUnitName});
}

Status Manager::stopService() {
  if (hostPhu_) {
    killOurCPA(true);
    return Status::Ok();
  }
  (void)run("systemctl", {"--user", "stop", kUnitName});
  killOurCPA(false);
  return Status::Ok();
}

Status Manager::removeService() {
  if (hostPhu_) {
    killOurCPA(true);
    return Status::Ok();
  }
  (void)run("systemctl", {"--user", "disable", kUnitName});
  if (::unlink(unitPath().c_str()) == 0) (void)run("systemctl", {"--user", "daemon-reload"});
  killOurCPA(false);
  return Status::Ok();
}

void Manager::killOurCPA(bool onlyOnPort) {
  std::vector<int> pids = platform::OwnProcessesRunning(cpaBin());
  if (onlyOnPort) {
    // This host's engine: on its port, or started on its configuration and
    // listening nowhere (a silent one); another host's listening engine stays.
    std::vector<int> ours = platform::ListeningOn(pids, port_);
    const std::vector<int> listening = platform::ListeningOn(pids, 0);
    const std::string cfg = cpaConfig();
    for (int pid : pids) {
      auto argv = platform::ProcessArgv(pid);
      if (std::find(argv.begin(), argv.end(), cfg) != argv.end() &&
          std::find(listening.begin(), listening.end(), pid) == listening.end())
        ours.push_back(pid);
    }
    pids = ours;
  }
  for (int pid : pids) platform::EndProcess(pid, kEndGraceMs);
}

nlohmann::ordered_json Manager::serviceState() {
  // A secondary host has no unit of its own: the primary's is not its state.
  bool installed = !hostPhu_ && run("systemctl", {"--user", "is-enabled", kUnitName}).ok();
  return nlohmann::ordered_json{
      {"kind", "systemd"}, {"installed", installed}, {"port_alive", portAlive()}, {"api_ok", apiAlive()}};
}

}  // namespace juv::cpa
