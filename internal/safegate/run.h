// The safe script runner behind `safemod run`: the run check, the chat's
// write lock, the docs fingerprints around the run, and the launch of
// python3 -I -B - (the script on standard input) through the main
// program's fencing child, with one 1 MiB output cap and a time limit.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/loi.h"

namespace juv::safegate {

inline constexpr size_t kMaxScript = 262144;
inline constexpr int64_t kMaxOutputRun = 1048576;
inline constexpr std::chrono::seconds kChoOngSauDung{8};
inline constexpr std::chrono::seconds kGioiHanProbe{10};

struct ScriptDaKiem {
  std::string rel;
  std::string data;
  std::string sha;
};
Result<ScriptDaKiem> kiemRun(Ctx& c, std::string_view raw);

// Where a run's output goes; unset drops it.
using GhiRun = std::function<void(std::string_view)>;
// Cancelled when it returns true; unset never is.
using HuyFn = std::function<bool()>;

struct KetQuaRun {
  int code = 0;
  std::optional<std::string> loi;
};
KetQuaRun ChayCtx(const HuyFn& huy, Ctx& c, std::string_view raw, const std::vector<std::string>& args,
                  const GhiRun& out, const GhiRun& err);

struct chayThamSo {
  HuyFn Huy;
  std::string JuvBin;  // the program whose fencing child runs Python
  std::string Py;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::string Cwd;
  std::chrono::milliseconds Timeout{120000};
  std::string Stdin;
  std::string* So = nullptr;
  std::string* Se = nullptr;
  std::string JuvSafe;
  std::string TmpDir;
};
KetQuaRun chayTienTrinh(const chayThamSo& p);

// C/safe/<chat>/run, a real 0700 folder.
Result<std::string> chuanBiThuMucRun(const std::string& convDir);
// Succeeds once Python was seen to run fenced on this machine.
Status KiemTraChayDuocScript();
Result<std::string> bamTep(const std::string& path);
std::string hashChuoi(std::string_view s);

}  // namespace juv::safegate
