#include "internal/agentspawn/records.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace juv::agentspawn {

using nlohmann::ordered_json;

std::string RFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

ordered_json ToJSON(const SpawnFailure& f) {
  ordered_json j;
  j["key"] = f.Key;
  j["name"] = f.Name;
  j["path"] = f.Path;
  j["args"] = f.Args;
  j["cwd"] = f.Cwd;
  j["err"] = f.Err;
  if (!f.Output.empty()) j["output"] = f.Output;
  if (!f.GoiY.empty()) j["goi_y"] = f.GoiY;
  if (!f.TuChua.empty()) j["tu_chua"] = f.TuChua;
  j["lifetime_ms"] = f.LifetimeMs;
  j["at"] = RFC3339(f.At);
  return j;
}

ordered_json ToJSON(const SessionEnd& e) {
  ordered_json j;
  j["conv_key"] = e.Key;
  j["agent_id"] = e.AgentID;
  j["life_ms"] = e.LifeMs;
  j["by_user"] = e.ByUser;
  j["exit_code"] = e.ExitCode;
  if (!e.ExitErr.empty()) j["err"] = e.ExitErr;
  if (!e.Tail.empty()) j["tail"] = e.Tail;
  if (!e.Args.empty()) j["args"] = e.Args;
  if (!e.Cwd.empty()) j["cwd"] = e.Cwd;
  if (e.LuiAnToan) j["lui_an_toan"] = true;
  j["bin_ton_tai"] = e.BinTonTai;
  j["bin_kich_thuoc"] = e.BinKichThuoc;
  j["chet_som"] = e.ChetSom;
  return j;
}

ordered_json ToJSON(const LuiNhipInfo& i) {
  ordered_json j;
  j["conv"] = i.Key;
  j["lan"] = i.SoLan;
  j["phut"] = i.Phut;
  j["thu_lai_sau"] = i.ThuLaiSauS;
  j["ly_do"] = i.LyDo;
  j["ma_thoat"] = i.MaThoat;
  j["song_ms"] = i.SongMs;
  if (i.BinMat) j["bin_mat"] = true;
  if (!i.Ten.empty()) j["ten"] = i.Ten;
  return j;
}

}  // namespace juv::agentspawn
