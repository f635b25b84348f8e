// Whether an agent's last turn is still open: Claude Code and Codex write
// every tool call and its result into their session files, so a call
// without a result at the end of the file means the agent is working, or
// waits for the user's answer to a question.
#pragma once
#include <string>

#include "internal/base/result.h"

namespace juv::juvagent {

struct ChuaXong {
  bool chuaXong = false;  // the last turn is unfinished
  bool hoiNguoi = false;  // the deciding pending call asks the user a question
  bool biet = false;      // the file could be read; false: the other two mean nothing
  bool operator==(const ChuaXong&) const = default;
};

// Reads the last 512 KiB of a claude or codex session file.
ChuaXong LuotChuaXong(const std::string& agentID, const std::string& path);

// The last n bytes of a file (all of it when smaller); catDau: the read
// began after the file's first byte.
struct DuoiTep {
  std::string data;
  bool catDau = false;
};
Result<DuoiTep> docDuoiTep(const std::string& path, size_t n);

}  // namespace juv::juvagent
