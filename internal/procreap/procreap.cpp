#include "internal/procreap/procreap.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace juv::procreap {

void GoWait(int pid) {
  if (pid <= 0) return;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace juv::procreap
