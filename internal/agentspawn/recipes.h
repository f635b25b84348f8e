// What the session code asks of the rest of the host about particular
// agents, as one object given to the Manager. Every method has a default
// that is the neutral answer written beside it, so the base class itself is
// the null object: a host without those features, or a test that needs none.
// Methods are called from the manager's threads (starts, readers, waiters)
// at once; an implementation must be safe for that.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::agentspawn {

class Manager;
struct Session;
struct Cmd;
class PtySession;
class ScrollFilter;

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
  std::string GoiY;     // hint for the user
  std::string TuChua;   // what self-repair did
  std::string LogThem;  // extra log text for the failure's output
};

// What a start is, as the per-agent preparation of its environment sees it.
struct StartInfo {
  std::string key;  // session key
  std::string agentID;
  const Cmd* cmd = nullptr;  // the command as given (program, arguments, folder)
  int port = 0;              // the host's port, 0 when unknown
  bool safeRetry = false;    // the one run again in safe mode after an early exit
};

// What that preparation leaves to the session.
struct StartExtras {
  // An early exit is run again once in safe mode (and reported quietly).
  bool safeRetryOnEarlyExit = false;
  // A tool key held by the session, given back at its end; "" for none.
  std::string toolKey;
};

class AgentRecipes {
 public:
  virtual ~AgentRecipes() = default;

  // --- agent catalogue ---
  // Hint for a failed start (display name, failure text); "" = none.
  virtual std::string ChanDoan(const std::string& name, const std::string& text);
  // Per-user tool folders for a home folder; none by default.
  virtual std::vector<std::string> UserBinDirs(const std::string& home);
  // Agents declared by add-ons; none by default.
  virtual std::vector<Extra> ExtraSao();

  // --- agent integrations: behaviour row and launch recipe of a built-in agent ---
  virtual std::optional<Behavior> Behaviors(const std::string& agentID);
  virtual std::optional<std::vector<std::string>> SpawnRecipe(const std::string& agentID, const std::string& sessionID,
                                                              const std::string& cwd, bool safeMode,
                                                              const std::set<std::string>& inUse);

  // --- argument adjusters, applied in this order; unchanged by default ---
  virtual std::vector<std::string> EnsureFixedModel(const std::string& agentID, const std::vector<std::string>& args);
  virtual std::vector<std::string> StripMiniFlag(const std::string& agentID, const std::vector<std::string>& args);
  virtual std::vector<std::string> StripCodexScrollback(const std::string& agentID,
                                                        const std::vector<std::string>& args);
  virtual std::vector<std::string> EnsureCodexNoSandbox(const std::string& agentID,
                                                        const std::vector<std::string>& args);
  virtual std::vector<std::string> EnsureCodexNoDaemon(const std::string& agentID, const std::string& program,
                                                       const std::vector<std::string>& args);
  // Nothing by default.
  virtual void StopCodexDaemonOnResume(const std::string& agentID, const std::string& program,
                                       const std::vector<std::string>& args, const std::vector<std::string>& env);
  // OpenCode's self-update switches to add to a base environment; none by default.
  virtual std::vector<std::string> OpencodeEnv(const std::vector<std::string>& base);

  // --- persona agent: the Pi program and the preparation of its files ---
  // "" by default: only a program named pi counts as Pi.
  virtual std::string PiBin();
  virtual std::string KeppoHarness();
  // The steps below succeed doing nothing by default.
  virtual Status EnsurePiModelsJSON(int port);
  // The per-chat folder; fails by default, so the shared models.json is used.
  virtual Result<std::string> EnsurePiModelsJSONFor(int port, const std::string& key);
  virtual Status EnsurePiSettings();
  virtual Status EnsurePiHeaderExtension();
  // The bash Pi should use; "" (the default) leaves Pi's shell alone.
  virtual Result<std::string> EnsureGitBash();
  virtual Status EnsurePiShellPath(const std::string& bash);
  virtual void ChuanBiTepPhienPi(const std::string& dir, std::vector<std::string>& env,
                                 const std::vector<std::string>& args);

  // --- add-on host: tool keys held by a session ---
  // "" (no key) by default.
  virtual std::string CapKhoaToolChu(const std::string& owner, const std::string& detail);
  virtual void ThuKhoaTool(const std::string& key);

  // --- early-exit diagnosis and self-repair of a failed start; nothing found by default ---
  virtual KetQuaChanDoan ChanDoanThoatSom(Manager& m, const std::string& key, const std::string& name,
                                          const std::string& agentID, const std::vector<std::string>& args,
                                          const std::string& werr, bool fastExit, const std::string& outSnap,
                                          const std::string& tailSnap);

  // --- watches; none by default ---
  // OpenCode model-error watch: started on submitted input, stopped at close.
  virtual void TheoDoiLoiModel(Manager& m, Session& s);
  virtual void DungTheoDoiLoiModel(Session& s);
  // What's-new box watch: every flushed chunk after it was stored and sent.
  virtual void DongHopWhatsNew(Manager& m, Session& s, const std::string& chunk);

  // --- terminals and screens ---
  // How a session's terminal is opened: the Linux pseudo terminal by default.
  virtual Result<std::shared_ptr<PtySession>> MoPTY(const Cmd& cmd, uint16_t rows, uint16_t cols);
  // The Codex scroll-region filter for a row count; none by default.
  virtual std::unique_ptr<ScrollFilter> MoiScrollFilter(int rows);
  // Whether a new viewer gets the serialised screen; on by default.
  virtual bool VtEmuBat();

  // --- per-agent behaviour of the session code, built from the methods above ---
  // Whether the program is Pi: named pi, or the Pi program PiBin gives.
  virtual bool LaPiBinary(const std::string& path);
  // Whether prompts to the session take Pi's route.
  virtual bool LaPiPhien(const std::string& agentID, bool piBinary);
  // The environment additions of a start: for Pi, its files prepared, its
  // per-chat folder and its tool key.
  virtual StartExtras ChuanBiKhoiDong(const StartInfo& start, std::vector<std::string>& env);
  // The scroll filter a new session of the agent gets; nullptr for none.
  virtual std::unique_ptr<ScrollFilter> ScrollFilterCua(const std::string& agentID, int rows);
  // Whether early deaths of the agent are paused by the back-off, and the
  // name its notices use.
  virtual bool LuiNhipApDung(const std::string& agentID);
  virtual std::string TenLuiNhip(const std::string& agentID);
  // Whether any quick exit of the agent counts as a failed start, however
  // much it printed.
  virtual bool ThoatNhanhLaHong(const std::string& agentID);
  // The log line and the screen notice of the safe-mode retry after an early
  // exit of `lifeMs`; `reason` is the cleaned output tail.
  virtual std::string LogChayLaiAnToan(const std::string& key, int64_t lifeMs);
  virtual std::string ThongBaoChayLaiAnToan(int64_t lifeMs, const std::string& reason);
};

// The null object, for a manager built without recipes.
class NullAgentRecipes final : public AgentRecipes {};

}  // namespace juv::agentspawn
