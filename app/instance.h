// One host per configuration directory, and the hand-over from an older
// running host to a newer copy of the program.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace juv::app {

// Holds app.lock for the host's life: the pid file plus an OS lock on it.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  // Removes app.lock and drops the OS lock; safe to call twice.
  void Release();

 private:
  friend bool claimSingleInstance(const std::string& dir, InstanceLock& lock);
  int fd_ = -1;
  std::string path_;
};

// False (with the refusal printed) when another host holds the directory.
bool claimSingleInstance(const std::string& dir, InstanceLock& lock);

struct LockHolder {
  int pid = 0;
  bool holds = false;
};
LockHolder lockRunning(const std::string& lockPath);

struct RunningHost {
  std::string url;
  bool found = false;
  std::string version;
};

RunningHost probeRunningJUV(const std::string& baseURL);
RunningHost findRunningJUV(const std::string& probeURL, const std::string& bindHost, const std::string& configDir);
bool isNumericSemver(const std::string& v);
bool isNewerThanRunning(const std::string& running, const std::string& own);
bool shutdownRunningJUV(const std::string& baseURL, const std::string& configDir, std::chrono::milliseconds limit);
void waitPreviousPIDIfNeeded();

// Reads a port file: decimal text, 1..65535; 0 when missing or invalid.
int readPortFile(const std::string& path);

}  // namespace juv::app
