#include "internal/agentspawn/hooks.h"

#include "internal/agentspawn/screen.h"

namespace juv::agentspawn::hook {

std::function<std::string(const std::string&, const std::string&)> ChanDoan;
std::function<std::vector<std::string>(const std::string&)> UserBinDirs;
std::function<std::vector<Extra>()> extraSao;
std::function<std::optional<Behavior>(const std::string&)> Behaviors;
std::function<std::optional<std::vector<std::string>>(const std::string&, const std::string&,
                                                      const std::string&, bool,
                                                      const std::set<std::string>&)>
    SpawnRecipe;
ArgsFn EnsureFixedModel;
ArgsFn StripMiniFlag;
ArgsFn StripCodexScrollback;
ArgsFn EnsureCodexNoSandbox;
std::function<std::vector<std::string>(const std::string&, const std::string&,
                                       const std::vector<std::string>&)>
    EnsureCodexNoDaemon;
std::function<void(const std::string&, const std::string&, const std::vector<std::string>&,
                   const std::vector<std::string>&)>
    StopCodexDaemonOnResume;
std::function<std::vector<std::string>(const std::vector<std::string>&)> OpencodeEnv;
std::function<std::string()> PiBin;
std::function<std::string()> KeppoHarness;
std::function<Status(int)> EnsurePiModelsJSON;
std::function<Result<std::string>(int, const std::string&)> EnsurePiModelsJSONFor;
std::function<Status()> EnsurePiSettings;
std::function<Status()> EnsurePiHeaderExtension;
std::function<Result<std::string>()> EnsureGitBash;
std::function<Status(const std::string&)> EnsurePiShellPath;
std::function<void(const std::string&, std::vector<std::string>&, const std::vector<std::string>&)>
    ChuanBiTepPhienPi;
std::function<std::string(const std::string&, const std::string&)> CapKhoaToolChu;
std::function<void(const std::string&)> ThuKhoaTool;
std::function<KetQuaChanDoan(Manager&, const std::string&, const std::string&, const std::string&,
                             const std::vector<std::string>&, const std::string&, bool,
                             const std::string&, const std::string&)>
    chanDoanThoatSom;
std::function<void(Manager&, Session&)> theoDoiLoiModel;
std::function<void(Session&)> dungTheoDoiLoiModel;
std::function<void(Manager&, Session&, const std::string&)> dongHopWhatsNew;
std::function<std::unique_ptr<ScrollFilter>(int)> MoiScrollFilter;
std::function<bool()> vtEmuBat;

}  // namespace juv::agentspawn::hook
