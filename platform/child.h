// Child programs the host talks to over pipes (the Node emulator): start with an exact environment, feed standard
// input, read standard output and error, end, and collect the exit.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::platform {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  // Exact environment ("NAME=value" entries); nullopt inherits the host's.
  std::optional<std::vector<std::string>> env;
  bool pipeStdin = false;   // else /dev/null
  bool pipeStdout = false;  // else /dev/null
  bool pipeStderr = false;  // else /dev/null
  // The child is killed when the host ends, even by a crash.
  bool dieWithHost = false;
};

// A started child, shared by the threads that write, read and wait. Its
// pipe ends belong to it and are closed by the destructor; the child itself
// is neither killed nor waited for there.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Takes over a started process and its pipe ends (-1 for none).
  static std::shared_ptr<Child> Adopt(int pid, int in, int out, int err);

  int pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

  // Writes all bytes to standard input; false on any failure (a gone child).
  bool WriteAll(const void* data, size_t n);
  void CloseStdin();
  // Reads up to n bytes of standard output; 0 at its end, -1 on error.
  long ReadStdout(void* buf, size_t n);
  // Same for standard error.
  long ReadStderr(void* buf, size_t n);
  // Sends SIGKILL (only while the child has not been collected).
  void Kill();
  // Waits for the end; "" for a clean exit 0, else "exit status N" or
  // "signal: NAME". Later calls return the first result.
  std::string Wait();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::mutex mu_;  // guards waited_, exit_ and the stdin end
  bool waited_ = false;
  bool reaping_ = false;
  std::string exit_;
};

Result<std::shared_ptr<Child>> StartChild(const ChildSpec& spec);

}  // namespace juv::platform
