// Records of starts that failed, sessions that ended and back-off notices.
#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace juv::agentspawn {

struct SpawnFailure {
  std::string Key;                           // "key"
  std::string Name;                          // "name"
  std::string Path;                          // "path"
  std::vector<std::string> Args;             // "args"
  std::string Cwd;                           // "cwd"
  std::string Err;                           // "err"
  std::string Output;                        // "output", left out when empty
  std::string GoiY;                          // "goi_y", left out when empty
  std::string TuChua;                        // "tu_chua", left out when empty
  int64_t LifetimeMs = 0;                    // "lifetime_ms"
  std::chrono::system_clock::time_point At;  // "at", RFC 3339 with the zone offset
};

struct SessionEnd {
  std::string Key;           // "conv_key"
  std::string AgentID;       // "agent_id"
  int64_t LifeMs = 0;        // "life_ms"
  bool ByUser = false;       // "by_user"
  int ExitCode = 0;          // "exit_code"
  std::string ExitErr;       // "err", left out when empty
  std::string Tail;          // "tail", left out when empty
  std::string Args;          // "args", left out when empty
  std::string Cwd;           // "cwd", left out when empty
  bool LuiAnToan = false;    // "lui_an_toan", left out when false
  bool BinTonTai = false;    // "bin_ton_tai"
  int64_t BinKichThuoc = 0;  // "bin_kich_thuoc"
  bool ChetSom = false;      // "chet_som"
};

struct LuiNhipInfo {
  std::string Key;                         // "conv"
  int SoLan = 0;                           // "lan"
  int Phut = 0;                            // "phut"
  std::chrono::milliseconds ThuLaiSau{0};  // not serialised
  int ThuLaiSauS = 0;                      // "thu_lai_sau"
  std::string LyDo;                        // "ly_do"
  int MaThoat = 0;                         // "ma_thoat"
  int64_t SongMs = 0;                      // "song_ms"
  bool BinMat = false;                     // "bin_mat", left out when false
  std::string Ten;                         // "ten", left out when empty
};

nlohmann::ordered_json ToJSON(const SpawnFailure& f);
nlohmann::ordered_json ToJSON(const SessionEnd& e);
nlohmann::ordered_json ToJSON(const LuiNhipInfo& i);

// Local time as RFC 3339 with fractional seconds (trailing zeros cut) and the offset.
std::string RFC3339(std::chrono::system_clock::time_point t);

}  // namespace juv::agentspawn
