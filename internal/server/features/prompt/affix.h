// Prompt prefixes and suffixes of conversations and projects, kept in the
// owner's cloud settings (module "__affix"), with token cutting: the full
// texts only every N-th turn, or with the smart reminder a short pointer to
// a numbered rule whose marker the agent is asked to print; the counters
// survive restarts in affix-nhip.json. Also the ask-mode add-on's texts.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "internal/auth/loi.h"

namespace juv::auth {
class CoreStore;
}

namespace juv::server {

class Services;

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
// Broadcasts the trace as "affix:soi" when the developer account is signed in.
void affixGuiSoi(Services& s, int64_t convID, const AffixSoi& soi);

// The turn decisions of every conversation (their counters also in
// affix-nhip.json) and the last settings record fetched for the turn path.
class Affixes {
 public:
  AffixCaiDat forConvPJ(int64_t convID, int64_t projectID);
  AffixCaiDat forConv(auth::CoreStore* core, int64_t convID);
  AffixThem applySoi(int64_t convID, const AffixCaiDat& cd, const std::string& manHinh);
  // The ask-mode add-on's prefix and suffix for the conversation (add-ons
  // in pluginsDir), or two "".
  std::pair<std::string, std::string> askForConv(const std::string& pluginsDir, int64_t convID);
  // Forgets the cached settings record (after the owner saves settings).
  void xoaNhoTam();
  // Forgets every in-memory state (as a restart would); for tests.
  void quenHet();

 private:
  struct State {
    int64_t n = 0;
    int64_t lastFull = 0;
    int64_t quen = 0;
    bool daSoi = false;
    std::string preID, preSrc, sufID, sufSrc;
  };
  // The settings record through the 3 s cache; the fetch runs without the lock.
  auth::KetQua<std::string> settingsChoAffix(const std::string& tok);
  // The beat file, read once per run (under benMu_).
  void benDoc();
  void benNap(int64_t id, State& st);
  void benGhi(int64_t id, const State& st);

  // Turn decisions of every conversation, one at a time.
  std::mutex mu_;
  std::map<int64_t, State> states_;
  // The beat table as read from and written to affix-nhip.json.
  std::mutex benMu_;
  bool benDaNap_ = false;
  std::map<std::string, nlohmann::json> benBang_;
  // The last settings record fetched for the turn path.
  std::mutex nhoMu_;
  std::string nhoRaw_, nhoTok_;
  std::chrono::steady_clock::time_point nhoLuc_;
  bool nhoCo_ = false;
};

// Rule ids and their markers.
std::string affixMaMoi();
uint32_t affixSoCua(const std::string& id);
std::string affixDauCua(const std::string& id);
std::string affixDanDau(const std::string& id);

}  // namespace juv::server
