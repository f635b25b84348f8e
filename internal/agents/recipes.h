// Built-in launch behaviour of the agent programs the host runs in a terminal,
// and the pure functions that turn it into one argument list for one start,
// plus the small argument transforms applied to any list whatever its source.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace juv::agents {

using ArgList = std::vector<std::string>;

inline constexpr const char* kSID = "{{SID}}";
inline constexpr const char* kNewSID = "{{NEW_SID}}";
inline constexpr const char* kCWD = "{{CWD}}";

struct Behavior {
  ArgList StartArgs;
  ArgList ResumeArgs;
  ArgList NewSessionArgs;
  bool QuotaSupported = false;
  ArgList SpawnBinNames;
  std::string SessionGlob;
  bool UsesCLISessions = false;
  bool NewSessionViaWasm = false;
};

// Keyed by agent id; built once, read-only afterwards.
const std::map<std::string, Behavior>& Behaviors();

struct StartRecipe {
  ArgList Args;
  std::string SessionID;  // the id these arguments pin for a new session
  bool NeedResolve = false;
};

// Session id → session key of another running chat of the same agent holding it.
using InUseMap = std::map<std::string, std::string>;

struct SpawnOpts {
  std::string SessionID;
  std::string Cwd;
  bool SafeMode = false;
  const InUseMap* InUse = nullptr;
};

// The persona's Pi recipe; installed by the persona code at start-up. While it
// is unset, Pi agents have no recipe.
using PiRecipeFn = std::function<StartRecipe(const std::string& agentID, const std::string& sid)>;
void SetRawRecipePi(PiRecipeFn fn);

// A session id that may stand on a command line: no leading "-", no path
// separators or "..", no blanks or control characters, at most 200 bytes.
bool SessionIDHopLe(const std::string& sid);

std::optional<StartRecipe> RawRecipe(const std::string& agentID, const std::string& sessionID);
std::optional<StartRecipe> SpawnRecipe(const std::string& agentID, const SpawnOpts& o);

struct Guarded {
  StartRecipe recipe;
  std::string pinned;
};
Guarded GuardRecipe(const std::string& agentID, const std::string& sessionID, const StartRecipe& r,
                    const InUseMap* inUse);
Guarded ClaudeGuard(const std::string& sessionID, const StartRecipe& r, const InUseMap* inUse);

ArgList ApplyCwd(const ArgList& args, const std::string& cwd);
ArgList subst(const ArgList& args, const std::string& token, const std::string& value);
// A version-4 id; "" when the random source fails.
std::string NewUUID();

bool QuotaSupported(const std::string& agentID);
// The persona harness: JUV_KEPPO_HARNESS, trimmed and lower-cased, is "pi".
bool KeppoHarnessIsPi();
bool IsPiAgent(const std::string& agentID);

ArgList StripBypassFlags(const ArgList& args);
ArgList EnsureCodexNoSandbox(const std::string& agentID, const ArgList& args);
std::string ChuanHoaOpenCodeModelID(const std::string& model);
bool OpenCodeModelCam(const std::string& model);
ArgList EnsureFixedModel(const std::string& agentID, const ArgList& args);
ArgList EnsureFixedModelCho(const std::string& agentID, const ArgList& args, const std::string& model);
ArgList StripMiniFlag(const std::string& agentID, const ArgList& args);
ArgList EnsureMiniFlag(const std::string& agentID, const ArgList& args);

}  // namespace juv::agents
