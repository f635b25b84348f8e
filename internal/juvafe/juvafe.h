// The fence around one start of a safe chat's outside agent: per-chat hook
// and configuration files that make the agent program call
// `juv safemod hook` before every tool use, its own file, web and sub-agent
// tools switched off where it allows, the banned environment stripped, and a
// record of every file written so that the hook self-test (the canary) runs
// exactly the command the files on disk hold.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::juvafe {

extern const char* const kErrChuaHoTro;
extern const char* const kErrThieuCwd;
extern const char* const kErrThieuCo;
extern const char* const kErrRaoHong;
// Errors callers tell apart: an unsupported agent, a relative folder, a
// Claude program without the needed flags, a fence that cannot be proven.
inline constexpr ErrorKind KindChuaHoTro{"safe-agent-unsupported"};
inline constexpr ErrorKind KindThieuCwd{"safe-cwd-relative"};
inline constexpr ErrorKind KindThieuCo{"safe-cli-flags"};
inline constexpr ErrorKind KindRaoHong{"safe-fence-broken"};

struct Opts {
  std::string JuvBin;  // empty: the running program
  std::function<Result<std::string>(const std::string& path)> Version;
  std::string CLIPath;
  std::string ConfigDir;  // empty: the platform's
  std::function<Result<std::string>(const std::string& path)> Help;
  std::string StopHook;
  // Replaces the built-in self-test: (agent, juv path, hook command, folder).
  std::function<Status(const std::string&, const std::string&, const std::string&, const std::string&)> Canary;
};

struct Prep {
  std::vector<std::string> ExtraArgs;
  std::vector<std::string> ExtraEnv;
  std::string ToolsDir, DocsDir, ConvDir;
};

// The agent programs that can be fenced, in display order.
const std::vector<std::string>& cliHoTro();
Status KiemTraHoTro(const std::string& agent, bool wasm);
Result<Prep> Prepare(const std::string& agent, const std::string& conv, const std::string& cwd, const Opts& o);
std::vector<std::string> LocEnv(const std::vector<std::string>& env);
std::string HookLenh(const std::string& juv, const std::string& agent, const std::string& conv, const std::string& cwd);
std::string CodexConfigToml(const std::string& cwd, const std::string& runDir);
// Quoting for a POSIX shell, and inside a JSON or TOML string.
std::string quoteSh(std::string_view s);
std::string quoteJSON(std::string_view s);

// --- fence record and self-test ---
Status ghiNhoRao(const std::string& conv, const std::string& agent, const std::string& hookCmd,
                 const std::map<std::string, std::string>& files, const std::string& chinh);
struct RaoDoc {
  std::string agent, hookCmd;
};
Result<RaoDoc> docRaoTuDia(const std::string& conv);
Result<std::string> lenhHookTuNoiDung(const std::string& agent, std::string_view bytes);
Status canaryTuDia(const Opts& o, const std::string& juv, const std::string& agent, const std::string& conv,
                   const std::string& cwd);
Status canaryThat(const std::string& agent, const std::string& juv, const std::string& hookCmd, const std::string& cwd,
                  const std::string& conv, std::chrono::milliseconds limit);
// The self-test while the agent runs, logged with the moment "giua_phien".
Status CanaryLai(const std::string& agent, const std::string& conv, const std::string& cwd, const Opts& o);
// "<ErrRaoHong> cho <agent>: <cause>".
Error loiRaoHong(const std::string& agent, const std::string& cause);

}  // namespace juv::juvafe
