// Prompt prefixes and suffixes of conversations and projects, kept in the
// owner's cloud settings (module "__affix"), with token cutting: the full
// texts only every N-th turn, or with the smart reminder a short pointer to
// a numbered rule whose marker the agent is asked to print; the counters
// survive restarts in affix-nhip.json. Also the ask-mode add-on's texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace juv::server {

class Server;

inline constexpr const char* kAffixModule = "__affix";
inline constexpr const char* kAskModule = "__ask";
inline constexpr const char* kAffixNhipFile = "affix-nhip.json";
inline constexpr size_t kAffixNhipToiDa = 500;
inline constexpr int kAffixQuenToi = 3;

// The settings of one conversation or project.
struct AffixRec {
  std::string prefix, suffix;
  bool prefixOn = false, suffixOn = false, tokenCutting = false;
  int64_t everyN = 0;
  std::optional<bool> smartRemind;  // absent means true
  bool luatNen = false;
};
AffixRec affixRecTu(const nlohmann::json& j);

// The effective settings of a turn.
struct AffixCaiDat {
  std::string prefix, suffix;
  bool tokenCutting = false;
  int64_t everyN = 0;
  bool smart = false;
};
AffixCaiDat affixForConvPJ(int64_t convID, int64_t projectID);
AffixCaiDat affixForConv(Server& s, int64_t convID);
// The same settings from a given __affix module (no cloud read).
AffixCaiDat affixTuModule(const nlohmann::json& module, int64_t convID, int64_t projectID);

// What a turn decision looked at and decided, for the developer's trace.
struct AffixSoi {
  std::string ma, dau;
  bool thay = false;
  int quen = 0;
  int quenToi = kAffixQuenToi;
  bool full = false;
  std::string manHinh;
  bool smart = false;
  bool chuaSo = false;
  std::string lyDo, maCu, sufCu, sufMoi;
};
struct AffixThem {
  std::string prefix, suffix;  // to add around the prompt, each after/before "\n"
  AffixSoi soi;
};
AffixThem affixApplySoi(int64_t convID, const AffixCaiDat& cd, const std::string& manHinh);
// Broadcasts the trace as "affix:soi" when the developer account is signed in.
void affixGuiSoi(Server& s, int64_t convID, const AffixSoi& soi);
bool affixDuocSoi();
// Forgets the cached settings record (after the owner saves settings).
void affixXoaNhoTam();

// The ask-mode add-on's prefix and suffix for the conversation, or two "".
std::pair<std::string, std::string> askAffixForConv(Server& s, int64_t convID);

// Rule ids and their markers.
std::string affixMaMoi();
uint32_t affixSoCua(const std::string& id);
std::string affixDauCua(const std::string& id);
std::string affixDanDau(const std::string& id);

// Forgets every in-memory state (as a restart would); for tests.
void affixQuenHet();

}  // namespace juv::server
