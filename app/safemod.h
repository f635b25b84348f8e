// `juv safemod …`: the only commands a safe chat's agent may run, and the
// agent's pre-tool hook. Every part of the chat's identity comes from the
// host's answer over its channel, never from the command's arguments.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/hook.h"

namespace juv::app {

// Every outside effect of the command, replaceable in tests.
struct safemodDeps {
  std::string configDir;
  safegate::KeySet keys;
  safegate::DocVao in;
  safegate::GhiRaFn out;
  safegate::GhiRaFn err;
  std::function<const char*(const char*)> getenv;
  std::function<int(const safegate::LenhAn&)> mem;  // unset: safemodMemThat
  safegate::HoiConvFn hoiConv;                      // unset: the host channel, 2 s
  safegate::HoiOTP otpDaDat;
  std::function<Result<std::string>()> exe;
  std::function<Result<std::string>()> getwd;  // unset: the process's
  safegate::XinKhoaFn xinKhoa;                 // unset: see safemodNapCtx
  safegate::DongHo now;
};

inline constexpr std::chrono::milliseconds kHanHoiHost{2000};

safemodDeps safemodDepsThat();
int runSafemod(const std::vector<std::string>& args);
int runSafemodWith(const safemodDeps& d, const std::vector<std::string>& args);
int safemodHook(const safemodDeps& d, const std::vector<std::string>& args);
std::string hookAgentTuArgs(const std::vector<std::string>& args);
Result<safegate::Ctx> safemodNapCtx(const safemodDeps& d, const safegate::YeuCauKenh& q);
void safemodBaoXong(const safemodDeps& d);
int safemodMem(const safemodDeps& d, safegate::Ctx& c, const std::vector<std::string>& args);
int safemodMemThat(const safegate::Ctx& c, const safegate::LenhAn& l);
Result<std::string> safemodMemSaveJSON(const std::string& conv, const safegate::LenhAn& l);
Result<std::string> exePhanGiai();
extern const char* const kHelpSafemod;

}  // namespace juv::app
