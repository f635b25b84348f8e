#include "internal/server/features/codewatch/decide.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>

namespace juv::server::codewatch {

namespace {

using std::chrono::minutes;

bool trang(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string cat(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && trang(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && trang(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::vector<std::string> tachDong(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    const size_t n = s.find('\n', i);
    out.emplace_back(s.substr(i, n == std::string_view::npos ? std::string_view::npos : n - i));
    if (n == std::string_view::npos) break;
    i = n + 1;
  }
  return out;
}

std::string noi(const std::vector<std::string>& v, size_t tu) {
  std::string out;
  for (size_t i = tu; i < v.size(); ++i) out += (i > tu ? "\n" : "") + v[i];
  return out;
}

std::string hoa(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const re2::RE2& manNhieu() {
  static const re2::RE2 re(
      "\\b\\d{1,2}:\\d{2}(:\\d{2})?\\b|\\b\\d+[hms](\\s*\\d+[ms])*\\b|[↑↓]\\s*[\\d.]+[kKmM]?|\\b\\d+(\\.\\d+)?%|\\$[0-"
      "9]+"
      "\\.[0-9]{2}|[\\x{2800}-\\x{28ff}◐◓◑◒✻✶✳✢·✽⌘]");
  return re;
}

// The crew in order: the coordinator, then each role's chat, once each.
std::vector<int64_t> doi(int64_t dp, const std::vector<canhVai>& vai) {
  std::vector<int64_t> v;
  if (dp > 0) v.push_back(dp);
  for (const auto& r : vai) {
    if (r.Conv > 0 && std::find(v.begin(), v.end(), r.Conv) == v.end()) v.push_back(r.Conv);
  }
  return v;
}

ThoiDiem tra(const BangLuot& m, int64_t a, int64_t b) {
  auto it = m.find({a, b});
  return it == m.end() ? ThoiDiem{} : it->second;
}

struct Quyet {
  const canhIn& in;
  canhTT tt;
  std::vector<canhBao> bao;

  void demLai() {
    for (auto& [k, m] : tt.DaBao) {
      m.N = 0;
      if (m.Chan) {
        if (k.Loai == "dung20" || k.Loai == "chay45") {
          m.LanCuoi = in.Now;
        } else {
          m.DangBat = false;
        }
      }
      m.Chan = false;
    }
  }

  void luat(const std::string& loai, const std::string& vai, bool dk, bool lap, std::string dong) {
    const canhKhoa k{loai, vai};
    auto it = tt.DaBao.find(k);
    canhMuc m = it == tt.DaBao.end() ? canhMuc{} : it->second;
    if (!dk) {
      m.DangBat = false;
      m.Chan = false;
      if (it != tt.DaBao.end()) it->second = m;
      return;
    }
    if (m.DangBat && !(lap && in.Now - m.LanCuoi >= minutes(20))) return;
    m.DangBat = true;
    m.Chan = false;
    bool banner = true;
    if (in.DPChay && m.N < 3) {
      ++m.N;
      m.LanCuoi = in.Now;
      banner = false;
    } else if (in.DPChay) {
      m.Chan = true;
    }
    bao.push_back({loai, vai, std::move(dong), banner});
    tt.DaBao[k] = m;
  }

  void boVai(const std::string& ten) {
    for (auto it = tt.DaBao.begin(); it != tt.DaBao.end();) {
      it = it->first.Vai == ten ? tt.DaBao.erase(it) : std::next(it);
    }
    tt.DaChay.erase(ten);
    tt.ChayTu.erase(ten);
    tt.ManCu.erase(ten);
    tt.ManDoiLuc.erase(ten);
    tt.LoiMan.erase(ten);
  }

  void chay() {
    const auto& mau = in.Mau ? *in.Mau : canhMauMacDinh();
    if (!tt.Moc.empty() && tt.Moc != in.Moc) demLai();
    tt.Moc = in.Moc;
    for (const auto& r : in.Vai) {
      auto it = tt.Conv.find(r.Ten);
      if (it != tt.Conv.end() && it->second > 0 && it->second != r.Conv) {
        boVai(r.Ten);
        demLai();
      }
      tt.Conv[r.Ten] = r.Conv;
    }
    ThoiDiem ngung = tt.Bat;
    int soChay = 0;
    bool dungYen = true, coTuChet = false;
    std::map<std::string, bool> daChayMoi;
    for (const auto& r : in.Vai) {
      const bool chayTruoc = tt.DaChay.count(r.Ten) && tt.DaChay[r.Ten];
      const bool tuChet = !r.Chay && !r.DungLenh && chayTruoc;
      coTuChet = coTuChet || tuChet;
      if (r.Chay) {
        daChayMoi[r.Ten] = true;
        ++soChay;
        dungYen = dungYen && r.Ranh;
      }
      if (r.Chay && !r.Ranh) {
        const std::string chuan = canhManDoi(r.Man);
        auto cu = tt.ManCu.find(r.Ten);
        if (cu == tt.ManCu.end()) {
          if (!r.ManLoi) {
            tt.ManCu[r.Ten] = chuan;
            tt.ManDoiLuc[r.Ten] = in.Now;
            tt.ChayTu[r.Ten] = in.Now;
          }
        } else if (!r.ManLoi && chuan != cu->second) {
          cu->second = chuan;
          tt.ManDoiLuc[r.Ten] = in.Now;
          if (tt.ChayTu[r.Ten] == ThoiDiem{}) tt.ChayTu[r.Ten] = in.Now;
        } else if (in.Now - tt.ManDoiLuc[r.Ten] >= minutes(5)) {
          // A screen frozen this long ends the stretch of work.
          tt.ChayTu.erase(r.Ten);
        }
      } else {
        tt.ChayTu.erase(r.Ten);
        tt.ManCu.erase(r.Ten);
        tt.ManDoiLuc.erase(r.Ten);
      }
      if (r.Chay && r.ManLoi) {
        ++tt.LoiMan[r.Ten];
      } else {
        tt.LoiMan.erase(r.Ten);
      }

      luat("dung", r.Ten, tuChet, false,
           fmt::format("[canh] chat {} {} đã dừng (việc {} còn mở) — xong phần thì bỏ qua", r.Ten, r.Conv, in.Slug));
      auto ct = tt.ChayTu.find(r.Ten);
      const bool co45 =
          r.Chay && !r.Ranh && ct != tt.ChayTu.end() && ct->second != ThoiDiem{} && in.Now - ct->second >= minutes(45);
      const auto phut =
          co45 ? std::chrono::duration_cast<minutes>(in.Now - ct->second).count() : static_cast<int64_t>(0);
      luat("chay45", r.Ten, co45, true,
           fmt::format("[canh] vai {} {} chạy liên tục {} phút chưa nghỉ — có thể lặp/kẹt", r.Ten, r.Conv, phut));
      luat("xacnhan", r.Ten,
           r.Chay && !r.ManLoi && canhKhop(mau, "xac_nhan", r.Agent, canhDongCuoiKhongTrong(r.Man, 8)), false,
           fmt::format("[canh] vai {} {} đang chờ xác nhận trên màn hình", r.Ten, r.Conv));
      if (!r.ManLoi) {
        luat("hetluot", r.Ten, r.Chay && canhKhop(mau, "het_luot", r.Agent, r.Man), false,
             fmt::format("[canh] vai {} {} hết lượt model ({}) — đổi tài khoản/model", hoa(r.Ten), r.Conv,
                         r.Agent.empty() ? "?" : r.Agent));
      }
      const int loi = tt.LoiMan.count(r.Ten) ? tt.LoiMan[r.Ten] : 0;
      luat("manloi", r.Ten, r.Chay && loi >= 2, false,
           fmt::format("[canh] không đọc được màn hình vai {} {} ({} nhịp liền)", r.Ten, r.Conv, loi));
      if (r.Dung > ngung) ngung = r.Dung;
    }
    tt.DaChay = std::move(daChayMoi);
    if (!in.Vai.empty()) {
      const std::string ai = cat(in.GiuLuot);
      luat("dung20", "", soChay >= 1 && !coTuChet && dungYen && in.Now - ngung >= minutes(20), true,
           fmt::format("[canh] đội {} đứng yên {} phút — {}", in.Slug, 20, ai.empty() ? "chờ nhau/kẹt?" : ai));
    }
    for (const auto& b : in.BomLoi) {
      luat("bomloi", std::to_string(b.TaskID), true, false,
           fmt::format("[canh] trả lời việc #{} ({} → {}) bơm thất bại: {}", b.TaskID,
                       b.TuLabel.empty() ? "conv " + std::to_string(b.ToConv) : b.TuLabel,
                       b.VeLabel.empty() ? "conv " + std::to_string(b.FromConv) : b.VeLabel, b.LyDo));
    }
    for (const auto& r : in.Vai) {
      if (r.Ten != "d") continue;
      luat("gia", "d", r.Chay && canhKhop(mau, "gia_tien", r.Agent, in.ManD), false,
           fmt::format("[canh] D {} hiện giá tiền $ — kiểm model, KHÔNG chạy tiếp", r.Conv));
    }
    luat("pin", "", in.Pin >= 0 && in.Pin <= 19 && !in.Sac, false, fmt::format("[canh] pin Mac {}%", in.Pin));
    luat("o", "", in.OGB >= 0 && in.OGB < 10, false, fmt::format("[canh] ổ còn {:.0f}GB", in.OGB));
  }
};

}  // namespace

KetQuaCanh codeCanhQuyet(const canhIn& in) {
  Quyet q{in, in.TT, {}};
  q.chay();
  return {std::move(q.bao), std::move(q.tt)};
}

std::string gioPhut(ThoiDiem t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string canhNhanConv(int64_t dp, const std::vector<canhVai>& vai, int64_t id) {
  if (dp > 0 && id == dp) return "ĐP";
  for (const auto& r : vai) {
    if (r.Conv == id) return hoa(r.Ten) + " " + std::to_string(id);
  }
  return "conv " + std::to_string(id);
}

std::string canhAiGiuLuot(int64_t dp, const std::vector<canhVai>& vai, const BangLuot& giao, const BangLuot& traM) {
  const auto ds = doi(dp, vai);
  if (ds.size() < 2) return "";
  std::map<int64_t, ThoiDiem> giaoCuoi;
  for (int64_t a : ds) {
    for (int64_t b : ds) {
      if (a != b) giaoCuoi[a] = std::max(giaoCuoi[a], tra(giao, a, b));
    }
  }
  auto nhan = [&](int64_t id) { return canhNhanConv(dp, vai, id); };
  ThoiDiem tot{};
  int64_t ga = 0, gb = 0;
  for (int64_t a : ds) {
    for (int64_t b : ds) {
      if (a == b) continue;
      const ThoiDiem t = tra(traM, a, b);
      if (t != ThoiDiem{} && t > giaoCuoi[a] && t > tot) {
        tot = t;
        ga = a;
        gb = b;
      }
    }
  }
  if (tot != ThoiDiem{}) {
    if (ga == dp) return fmt::format("lượt ĐP ({} đã trả lúc {})", nhan(gb), gioPhut(tot));
    return fmt::format("{} đã xong {}, {} chưa nhận/chưa chuyển tiếp", nhan(gb), gioPhut(tot), nhan(ga));
  }
  for (int64_t a : ds) {
    for (int64_t b : ds) {
      if (a == b) continue;
      const ThoiDiem t = tra(giao, a, b);
      if (t != ThoiDiem{} && t > tra(traM, a, b) && t > tot) {
        tot = t;
        ga = a;
        gb = b;
      }
    }
  }
  if (tot != ThoiDiem{}) {
    return fmt::format("{} đã giao {} lúc {}, {} chưa xong", nhan(ga), nhan(gb), gioPhut(tot), nhan(gb));
  }
  return "";
}

std::string canhManCuoi(const std::vector<std::string>& dong, int max) {
  size_t n = dong.size();
  while (n > 0 && cat(dong[n - 1]).empty()) --n;
  if (n == 0 || max <= 0) return "";
  const size_t tu = n > static_cast<size_t>(max) ? n - static_cast<size_t>(max) : 0;
  std::vector<std::string> v(dong.begin() + static_cast<long>(tu), dong.begin() + static_cast<long>(n));
  return noi(v, 0);
}

std::string canhDongCuoiKhongTrong(std::string_view s, int max) {
  if (s.empty() || max <= 0) return "";
  std::vector<std::string> v;
  for (auto& d : tachDong(s)) {
    if (!cat(d).empty()) v.push_back(std::move(d));
  }
  const size_t tu = v.size() > static_cast<size_t>(max) ? v.size() - static_cast<size_t>(max) : 0;
  return noi(v, tu);
}

std::string canhManDoi(std::string_view man) {
  if (man.empty()) return "";
  std::string s(man);
  re2::RE2::GlobalReplace(&s, manNhieu(), " ");
  std::vector<std::string> out;
  for (const auto& d : tachDong(s)) {
    std::string dong;
    size_t i = 0;
    while (i < d.size()) {
      while (i < d.size() && trang(static_cast<unsigned char>(d[i]))) ++i;
      size_t j = i;
      while (j < d.size() && !trang(static_cast<unsigned char>(d[j]))) ++j;
      if (j > i) dong += (dong.empty() ? "" : " ") + d.substr(i, j - i);
      i = j;
    }
    if (!dong.empty()) out.push_back(std::move(dong));
  }
  return noi(out, 0);
}

}  // namespace juv::server::codewatch
