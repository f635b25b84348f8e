// Local stream sockets between processes of one user: listening on and
// connecting to a path, the kernel's word on who is at the other end, and
// the process-tree facts (/proc) that tie a caller to a process the host
// started.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "platform/platform.h"

namespace juv::platform {

// A listening socket at path, created with mode 0600 (the folder is the
// caller's). An existing entry at path is the caller's to remove first.
Result<int, OsError> ListenLocal(const std::string& path, int backlog);
// A connected socket to path; the descriptor is close-on-exec.
Result<int, OsError> ConnectLocal(const std::string& path);

// Who the kernel says is at the other end of a connected local socket.
struct PeerCred {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Result<PeerCred, OsError> PeerOf(int fd);
uint32_t OwnUid();

// A process's parent and its start time (clock ticks since boot), which
// together with the pid name one process even after its pid is reused.
struct ProcLink {
  int ppid = 0;
  uint64_t start = 0;
};
std::optional<ProcLink> ReadProcLink(int pid);

}  // namespace juv::platform
