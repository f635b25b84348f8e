// The gate in front of every tool call of a safe chat's agent: the decision
// on one call (Decide), the agent's pre-tool hook that reads the agent's
// event, has the host confirm the calling process's chat and answers in the
// agent's own format (ChayHook), and the records of the host channel.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/grammar.h"

namespace juv::safegate {

inline constexpr const char* kTienToChan = "JUV chế độ an toàn chặn: ";
inline constexpr size_t kMaxEvent = 1048576;

// --- one tool call and its verdict ---
struct Event {
  std::string Name;
  std::string Command;
  std::vector<std::string> Argv;
};
struct Verdict {
  bool Allow = false;
  std::string Reason;
  std::string Loai;
  LenhAn Lenh;
};
Verdict Decide(Ctx& c, const Event& e);

// --- host channel records ---
struct YeuCauKenh {
  int64_t V = 0;
  uint64_t ID = 0;
  std::string Sub;
  std::string Rel;
  int64_t NArgs = 0;
  std::string Khoa;
};
struct ConvThongTin {
  uint64_t ID = 0;
  std::string Conv;
  std::string Agent;
  std::string Cwd;
  std::string User;
  std::string Verdict;
  std::string Reason;
  // Nothing when the answer can be trusted.
  Status Kiem() const;
};
std::string MaYeuCau(const YeuCauKenh& y);
Result<YeuCauKenh> GiaiYeuCau(std::string_view s);
std::string MaConvThongTin(const ConvThongTin& t);
Result<ConvThongTin> GiaiConvThongTin(std::string_view s);

using HoiConvFn = std::function<Result<ConvThongTin>(const YeuCauKenh&)>;

// --- the hook ---
struct HookOpts {
  std::string ConfigDir;
  std::string Agent;
  std::string Conv;
  std::string User;
  std::string Cwd;
  std::string JuvBin;
  KeySet Keys;
  DongHo Now;
  std::string GOOS;
  HoiOTP OTPDaDat;
  HoiConvFn HoiConv;  // unset: no channel
  // Told the agent whose format the answer takes once the host named it,
  // so that a crash answer can follow; may be unset.
  std::function<void(const std::string&)> KhiDoiAgent;
};

// Reads at most cap bytes of the event input.
using DocVao = std::function<Result<std::string>(size_t cap)>;
// Writes a whole answer; false when it could not.
using GhiRaFn = std::function<bool(std::string_view)>;

int ChayHook(const HookOpts& o, const DocVao& in, const GhiRaFn& out, const GhiRaFn& err);
Result<Event> ParseEvent(std::string_view agent, std::string_view raw);
int traLoiHook(std::string_view agent, bool allow, std::string_view reason, const GhiRaFn& out, const GhiRaFn& err);
bool CungThuMuc(const std::string& a, const std::string& b);

// A deny answer laid out in advance, so that a crash can still write it
// with write(2) and nothing else.
struct TraLoiSan {
  std::string out;
  std::string err;
  int code = 2;
};
TraLoiSan DungTraLoiChan(std::string_view agent, std::string_view reason);

}  // namespace juv::safegate
