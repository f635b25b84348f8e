// What the session code uses of other subsystems, as replaceable functions.
// The host sets them once at start-up, before the first session; an unset
// hook is skipped (or gives the neutral answer written beside it).
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::agentspawn {

class Manager;
struct Session;

// The agent store's record of one agent program (what the session code reads).
struct Record {
  std::string ID;
  std::string Name;
  std::string Path;
  bool Installed = false;
};

// One agent declared by an add-on.
struct Extra {
  std::string ID;         // Spec.ID
  std::string Name;       // Spec.Name
  std::string SpawnMode;  // "wasm" for a WebAssembly agent
};

// One row of the built-in agent behaviour table.
struct Behavior {
  std::vector<std::string> SpawnBinNames;
  std::vector<std::string> StartArgs;
};

// Result of the early-exit diagnosis of a failed start.
struct KetQuaChanDoan {
  std::string GoiY;    // hint for the user
  std::string TuChua;  // what self-repair did
  std::string LogThem; // extra log text for the failure's output
};

using ArgsFn = std::function<std::vector<std::string>(const std::string& agentID,
                                                      const std::vector<std::string>& args)>;

namespace hook {

// Agent catalogue: hint for a failed start (display name, failure text); "" = none.
extern std::function<std::string(const std::string& name, const std::string& text)> ChanDoan;
// Agent catalogue: per-user tool folders for a home folder; unset = none.
extern std::function<std::vector<std::string>(const std::string& home)> UserBinDirs;
// Agent catalogue: agents declared by add-ons; unset = none.
extern std::function<std::vector<Extra>()> extraSao;

// Agent integrations: behaviour row and launch recipe of a built-in agent.
extern std::function<std::optional<Behavior>(const std::string& agentID)> Behaviors;
extern std::function<std::optional<std::vector<std::string>>(
    const std::string& agentID, const std::string& sessionID, const std::string& cwd, bool safeMode,
    const std::set<std::string>& inUse)>
    SpawnRecipe;
// Argument adjusters, applied in this order; unset = unchanged.
extern ArgsFn EnsureFixedModel;
extern ArgsFn StripMiniFlag;
extern ArgsFn StripCodexScrollback;
extern ArgsFn EnsureCodexNoSandbox;
extern std::function<std::vector<std::string>(const std::string& agentID, const std::string& program,
                                              const std::vector<std::string>& args)>
    EnsureCodexNoDaemon;
extern std::function<void(const std::string& agentID, const std::string& program,
                          const std::vector<std::string>& args, const std::vector<std::string>& env)>
    StopCodexDaemonOnResume;
// OpenCode's self-update switches to add to a base environment; unset = none.
extern std::function<std::vector<std::string>(const std::vector<std::string>& base)> OpencodeEnv;

// Persona agent: the Pi program and the preparation of its files.
extern std::function<std::string()> PiBin;
extern std::function<std::string()> KeppoHarness;
extern std::function<Status(int port)> EnsurePiModelsJSON;
extern std::function<Result<std::string>(int port, const std::string& key)> EnsurePiModelsJSONFor;
extern std::function<Status()> EnsurePiSettings;
extern std::function<Status()> EnsurePiHeaderExtension;
extern std::function<Result<std::string>()> EnsureGitBash;
extern std::function<Status(const std::string& bash)> EnsurePiShellPath;
extern std::function<void(const std::string& dir, std::vector<std::string>& env,
                          const std::vector<std::string>& args)>
    ChuanBiTepPhienPi;

// Add-on host: tool keys held by a session.
extern std::function<std::string(const std::string& owner, const std::string& detail)> CapKhoaToolChu;
extern std::function<void(const std::string& key)> ThuKhoaTool;

// Early-exit diagnosis and self-repair of a failed start.
extern std::function<KetQuaChanDoan(Manager&, const std::string& key, const std::string& name,
                                    const std::string& agentID, const std::vector<std::string>& args,
                                    const std::string& werr, bool fastExit, const std::string& outSnap,
                                    const std::string& tailSnap)>
    chanDoanThoatSom;
// OpenCode model-error watch: started on submitted input, stopped at close.
extern std::function<void(Manager&, Session&)> theoDoiLoiModel;
extern std::function<void(Session&)> dungTheoDoiLoiModel;
// What's-new box watch: every flushed chunk after it was stored and sent.
extern std::function<void(Manager&, Session&, const std::string& chunk)> dongHopWhatsNew;

}  // namespace hook

}  // namespace juv::agentspawn
