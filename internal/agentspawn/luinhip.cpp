// Restart back-off of agents that keep dying right after they start, and the
// record of every session's end.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>

#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/redact.h"
#include "internal/agentspawn/text.h"
#include "internal/safego/safego.h"

namespace juv::agentspawn {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kChetSomDuoi{90000};
constexpr milliseconds kKhoeMacDinh{90000};
constexpr seconds kTapMoi{1800};  // a quiet spell this long starts a new episode
constexpr seconds kCuaSo{600};    // deaths counted toward a first pause
constexpr int kChetDeNghi = 3;

// A bare program name is found on PATH, as it was when it started.
std::string DuongChay(const std::string& path) {
  if (path.empty() || path.find('/') != std::string::npos) return path;
  const char* env = std::getenv("PATH");
  for (const auto& dir : Split(env ? env : "", ':')) {
    std::string cand = (dir.empty() ? "." : dir) + "/" + path;
    struct stat st {};
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cand;
  }
  return path;
}

}  // namespace

std::string LoiLuiNhip(const LuiNhipInfo& i) {
  return fmt::format("tạm nghỉ {}s trước khi thử lại (agent đã thoát sớm {} lần: {})", i.ThuLaiSauS, i.SoLan, i.LyDo);
}

std::string ThongBaoLuiNhip(const LuiNhipInfo& i, int minutes) {
  std::string t = "\r\n\x1b[33m[JUV] ";
  t += i.Ten.empty() ? "Keppo ơi" : i.Ten;
  t += fmt::format(" đã thoát {} lần trong {} phút (lần gần nhất sau {}s, mã {}", i.SoLan, minutes, i.SongMs / 1000,
                   i.MaThoat);
  if (std::string ly = Trim(ReplaceAll(i.LyDo, "\n", " ")); !ly.empty()) t += ": " + ly;
  t += fmt::format("). JUV tạm nghỉ {} giây trước khi tự thử lại — bấm «Thử lại ngay» nếu muốn mở ngay.", i.ThuLaiSauS);
  if (i.BinMat) {
    t += " Lưu ý: không thấy tệp chạy của Keppo ơi trên đĩa (có thể phần mềm diệt vi-rút đã xoá/cách ly) — bấm Cài "
         "lại agent.";
  }
  t += "\x1b[0m\r\n";
  return t;
}

Manager::SysTime Manager::bayGio() {
  std::function<SysTime()> clock;
  {
    std::lock_guard l(mu);
    clock = now;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

bool Manager::luiNhipApDung(const std::string& agentID) { return Recipes()->LuiNhipApDung(agentID); }

std::string Manager::tenLuiNhip(const std::string& agentID) { return Recipes()->TenLuiNhip(agentID); }

void Manager::DatLaiLuiNhip(const std::string& key) {
  std::lock_guard l(mu);
  lui.erase(key);
}

std::optional<LuiNhipInfo> Manager::LuiNhipCuaConv(const std::string& key) {
  std::function<SysTime()> clock;
  {
    std::lock_guard l(mu);
    clock = now;
  }
  const SysTime t = clock ? clock() : std::chrono::system_clock::now();
  std::lock_guard l(mu);
  auto it = lui.find(key);
  if (it == lui.end()) return std::nullopt;
  const auto& st = it->second;
  if (st.muc < 0 || !st.coCuoi || t >= st.denLuc) return std::nullopt;
  LuiNhipInfo info = st.cuoi;
  info.ThuLaiSau = duration_cast<milliseconds>(st.denLuc - t);
  info.ThuLaiSauS = static_cast<int>(std::ceil(static_cast<double>(info.ThuLaiSau.count()) / 1000.0));
  return info;
}

Status Manager::kiemLuiNhip(const std::string& key, const std::string& agentID) {
  if (!luiNhipApDung(agentID)) return Status::Ok();
  if (auto info = LuiNhipCuaConv(key)) return Err(KindLuiNhip, LoiLuiNhip(*info));
  return Status::Ok();
}

std::pair<LuiNhipInfo, bool> Manager::ghiChetSom(const SessionEnd& end, bool binMat) {
  const SysTime t = bayGio();
  const std::string ten = tenLuiNhip(end.AgentID);
  std::lock_guard l(mu);
  auto& st = lui[end.Key];
  if (!st.chet.empty() && t - st.chet.back() > kTapMoi) {
    st.chet.clear();
    st.tong = 0;
    st.muc = -1;
  }
  std::erase_if(st.chet, [&](const SysTime& d) { return t - d >= kCuaSo; });
  st.chet.push_back(t);
  if (st.tong == 0) st.batDau = t;
  ++st.tong;

  LuiNhipInfo info;
  info.Key = end.Key;
  info.Ten = ten;
  info.SoLan = st.tong;
  info.Phut = static_cast<int>(duration_cast<std::chrono::minutes>(t - st.batDau).count()) + 1;
  info.LyDo = end.Tail;
  info.MaThoat = end.ExitCode;
  info.SongMs = end.LifeMs;
  info.BinMat = binMat;
  st.cuoi = info;
  st.coCuoi = true;
  if (st.muc == -1 && st.chet.size() < kChetDeNghi) return {info, false};
  st.muc = st.muc == -1 ? 0 : std::min(st.muc + 1, 5);
  const auto pause = LichLuiNhip[st.muc];
  st.denLuc = t + pause;
  info.ThuLaiSau = duration_cast<milliseconds>(pause);
  info.ThuLaiSauS = static_cast<int>(pause.count());
  st.cuoi = info;
  return {info, true};
}

SessionEnd Manager::dungSessionEnd(const std::string& key, const std::string& agentID, const Cmd* cmd,
                                   milliseconds life, bool byUser, const WaitResult& werr, const std::string& tail,
                                   bool luiFlag) {
  SessionEnd e;
  e.Key = key;
  e.AgentID = agentID;
  e.ByUser = byUser;
  e.LuiAnToan = luiFlag;
  e.LifeMs = static_cast<int64_t>(life.count());
  try {
    e.ExitCode = MaThoat(werr);
    if (werr) e.ExitErr = CutFront(LamSachDauRa(werr->Text), 200);
    e.Tail = CutFront(LamSachDauRa(LastBytesUTF8(tail, kDuoiGiu)), 300);
    if (cmd) {
      e.Cwd = LamSachDauRa(cmd->Dir);
      e.Args = CutFront(LamSachDauRa(Join(cmd->Args, " ")), 400);
      std::string bin = DuongChay(cmd->Path);
      struct stat st {};
      if (!bin.empty() && stat(bin.c_str(), &st) == 0) {
        e.BinTonTai = true;
        e.BinKichThuoc = static_cast<int64_t>(st.st_size);
      }
    }
  } catch (...) {
    e.ExitCode = -1;
    e.ExitErr = "không rút được mã thoát";
  }
  e.ChetSom = !byUser && life < kChetSomDuoi;
  return e;
}

void Manager::xuLyKetThuc(const std::shared_ptr<Session>& s, const SessionEnd& end) {
  safego::Run("agentspawn/ketthuc/" + end.Key, [&] {
    std::function<void(const SessionEnd&)> cbEnd;
    std::function<void(const LuiNhipInfo&)> cbLui;
    {
      std::lock_guard l(mu);
      cbEnd = onSessionEnd;
      cbLui = onLuiNhip;
    }
    const bool ap = luiNhipApDung(end.AgentID);
    if (end.ChetSom && ap) {
      auto [info, paused] = ghiChetSom(end, !end.BinTonTai);
      if (paused) {
        chenThongBao(s, ThongBaoLuiNhip(info, info.Phut));
        if (cbLui) cbLui(info);
      }
    }
    if (!end.ChetSom && !end.ByUser && ap) DatLaiLuiNhip(end.Key);
    if (cbEnd) cbEnd(end);
  });
}

void Manager::henGioKhoe(const std::string& key, const std::string& agentID, const std::shared_ptr<Session>& s) {
  if (!luiNhipApDung(agentID)) return;
  milliseconds d;
  {
    std::lock_guard l(mu);
    d = khoeSau > milliseconds(0) ? khoeSau : kKhoeMacDinh;
  }
  auto stop = std::make_shared<Signal>();
  s->khoe = stop;
  std::weak_ptr<Session> ws = s;
  chay("khoe/" + key, [this, key, stop, ws, d] {
    if (stop->Wait(d)) return;
    auto live = ws.lock();
    if (!live) return;
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard l(mu);
      auto it = sessions.find(key);
      if (it == sessions.end() || it->second != live || live->closed) return;
      cb = onKhoe;
    }
    DatLaiLuiNhip(key);
    if (cb) cb(key);
  });
}

}  // namespace juv::agentspawn
