// Stop signals received synchronously by one waiting thread.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

namespace juv::platform {

namespace {

// SIGUSR1 only wakes the waiter; it must be blocked everywhere like the stop
// signals, or its default action would end the process.
sigset_t WaitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

std::atomic<bool> g_blocked{false};

}  // namespace

void BlockStopSignals() {
  sigset_t set = WaitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  g_blocked = true;
}

int WaitStopSignal() {
  sigset_t set = WaitSet();
  // Also covers a caller that skipped BlockStopSignals on this thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) return 0;
    return sig;
  }
}

void WakeStopSignalWaiter() {
  // Without the block a SIGUSR1 would end the process instead of waking anyone.
  if (!g_blocked) return;
  kill(getpid(), SIGUSR1);
}

}  // namespace juv::platform
