// Conversation passes: the random text an agent process carries in
// JUV_CONV_KEY so that the server knows which conversation a call comes from.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

namespace juv::agentspawn {

// The passes of one host, owned by its session manager.
class SoGiay {
 public:
  // Whether a session of the key runs now; a pass read back from the file
  // stands only for a running session (unset: none runs).
  using DangChay = std::function<bool(const std::string& key)>;
  explicit SoGiay(DangChay dangChay = nullptr);
  SoGiay(const SoGiay&) = delete;
  SoGiay& operator=(const SoGiay&) = delete;

  // Sets the pass file (empty: memory only) and loads the passes kept there.
  void NapGiay(const std::string& path);
  // A new pass for the key (48 lower-case hex characters), replacing its old
  // one; empty for an empty key or when randomness fails.
  std::string CapGiay(const std::string& key);
  // The key a pass was issued for; empty when unknown, and for a pass of an
  // earlier run of the host whose session is not running in this one.
  std::string ConvTheoGiay(const std::string& pass) const;
  bool CoGiay(int64_t convID) const;
  void ThuGiay(const std::string& key);
  // Revokes the key's pass only while it is still this pass.
  void ThuGiayNeuLa(const std::string& key, const std::string& pass);
  // Drops the passes (scheduler keys aside) whose key keep rejects; keep runs
  // under the pass lock and must not call back here. Returns how many went.
  int DonGiayMoCoi(const std::function<bool(const std::string& key)>& keep);
  void DatConvHenGio(const std::string& key, int64_t convID);
  int64_t ConvCuaHenGio(const std::string& key) const;

 private:
  void luu();
  void bo(const std::string& key);

  const DangChay dangChay_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> giayVe_;   // pass → key
  std::map<std::string, std::string> giayCua_;  // key → pass
  std::set<std::string> tuTep_;                 // passes read back from the file
  std::map<std::string, int64_t> henGio_;       // scheduler key → conversation id
  std::string giayTep_;
};

}  // namespace juv::agentspawn
