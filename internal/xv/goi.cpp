#include "internal/xv/goi.h"

#include <algorithm>

namespace juv::xv {

namespace {

constexpr size_t kGiaGoc = 600;  // the packet's own members in the size estimate
constexpr size_t kGiaDong = 7;   // per line beside its row

bool WrapAt(const std::vector<bool>& w, size_t i) { return i < w.size() && w[i]; }

std::vector<bool> WrapDu(const KhungDai& k, size_t n) {
  std::vector<bool> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = WrapAt(k.Wrap, i);
  return out;
}

std::string ChuKyDong(const std::string& dong, bool wrap) { return wrap ? "w" + dong : dong; }

// Rows trimmed and packed, with each one's JSON: written once, then used for
// the size, the signature and the packet.
struct DongGoi {
  gotmux::Lines packed;
  std::vector<std::string> json;
};

DongGoi Goi1Lan(const gotmux::Lines& rows) {
  DongGoi d;
  d.packed = GoiDong(rows);
  d.json.reserve(d.packed.size());
  for (const auto& r : d.packed) d.json.push_back(gotmux::ToJSON(r));
  return d;
}

ChuKy ChuKyCua(const KhungDai& k, const std::vector<std::string>& dong) {
  ChuKy c;
  c.The = k.The;
  c.Cols = k.Cols;
  c.Rows = k.Rows;
  c.Alt = k.Alt;
  c.Dau = k.Dau;
  c.Goc = k.Goc;
  c.Song = k.Song;
  c.CX = k.CX;
  c.CY = k.CY;
  c.Hidden = k.Hidden;
  c.Mouse = k.M.Mouse;
  c.Dong.reserve(dong.size());
  for (size_t i = 0; i < dong.size(); ++i) c.Dong.push_back(ChuKyDong(dong[i], WrapAt(k.Wrap, i)));
  return c;
}

GoiVaChuKy GoiDayCua(const KhungDai& k, DongGoi d, bool cu) {
  ChuKy sig = ChuKyCua(k, d.json);
  Goi g;
  g.Type = "rodivaz_khung";
  g.The = k.The;
  g.Cols = k.Cols;
  g.Rows = k.Rows;
  g.Alt = k.Alt;
  g.Dau = k.Dau;
  g.Goc = k.Goc;
  g.Song = k.Song;
  g.Wrap = WrapDu(k, d.packed.size());
  g.Lines = std::move(d.packed);
  g.LinesJSON = std::move(d.json);
  g.CX = k.CX;
  g.CY = k.CY;
  g.Hidden = k.Hidden;
  g.M = k.M;
  g.Cu = cu;
  return {std::move(g), std::move(sig)};
}

SinhKQ SinhGoiCua(const ChuKy& cu, const KhungDai& k, DongGoi d) {
  bool cung = k.The == cu.The && k.Cols == cu.Cols && k.Rows == cu.Rows && k.Alt == cu.Alt && k.M.Mouse == cu.Mouse;
  if (!cung || k.Alt || k.Dau < cu.Dau) {
    auto full = GoiDayCua(k, std::move(d), false);
    if (cung && BangNhau(full.chuKy, cu)) return {std::nullopt, cu};
    return {std::move(full.goi), std::move(full.chuKy)};
  }
  ChuKy moi = ChuKyCua(k, d.json);
  const int64_t n = static_cast<int64_t>(d.packed.size());
  const int64_t newEnd = k.Dau + n;
  const int64_t oldEnd = cu.Dau + static_cast<int64_t>(cu.Dong.size());
  int64_t tu = newEnd;
  for (int64_t i = 0; i < n; ++i) {
    int64_t a = k.Dau + i;
    if (a >= oldEnd || cu.Dong[static_cast<size_t>(a - cu.Dau)] != moi.Dong[static_cast<size_t>(i)]) {
      tu = a;
      break;
    }
  }
  if (tu == newEnd && newEnd == oldEnd && BangNhau(moi, cu)) return {std::nullopt, std::move(moi)};
  const auto j = static_cast<long>(tu - k.Dau);
  Goi g;
  g.Type = "rodivaz_doi";
  g.The = k.The;
  g.Tu = tu;
  g.Dau = k.Dau;
  g.Goc = k.Goc;
  g.Song = k.Song;
  std::vector<bool> wrap = WrapDu(k, d.packed.size());
  g.Lines.assign(std::make_move_iterator(d.packed.begin() + j), std::make_move_iterator(d.packed.end()));
  g.LinesJSON.assign(std::make_move_iterator(d.json.begin() + j), std::make_move_iterator(d.json.end()));
  g.Wrap.assign(wrap.begin() + j, wrap.end());
  g.CX = k.CX;
  g.CY = k.CY;
  g.Hidden = k.Hidden;
  return {std::move(g), std::move(moi)};
}

}  // namespace

std::string ToJSON(const Goi& g) {
  std::string out = "{\"type\":";
  gotmux::AppendJSONString(out, g.Type);
  out += ",\"the\":";
  gotmux::AppendJSONString(out, g.The);
  out += ",\"seq\":" + std::to_string(g.Seq);
  if (g.Cols) out += ",\"cols\":" + std::to_string(g.Cols);
  if (g.Rows) out += ",\"rows\":" + std::to_string(g.Rows);
  if (g.Alt) out += ",\"alt\":true";
  if (g.Tu) out += ",\"tu\":" + std::to_string(*g.Tu);
  out += ",\"dau\":" + std::to_string(g.Dau);
  out += ",\"goc\":" + std::to_string(g.Goc);
  out += ",\"song\":" + std::to_string(g.Song);
  out += ",\"lines\":[";
  const bool viet = g.LinesJSON.size() == g.Lines.size();
  for (size_t i = 0; i < g.Lines.size(); ++i) {
    if (i) out += ',';
    if (viet) {
      out += g.LinesJSON[i];
    } else {
      out += gotmux::ToJSON(g.Lines[i]);
    }
  }
  out += "],\"wrap\":";
  gotmux::AppendBools(out, g.Wrap);
  out += ",\"cx\":" + std::to_string(g.CX);
  out += ",\"cy\":" + std::to_string(g.CY);
  out += g.Hidden ? ",\"hidden\":true" : ",\"hidden\":false";
  if (g.M) out += ",\"m\":" + ToJSON(*g.M);
  if (g.Cu) out += ",\"cu\":true";
  out += '}';
  return out;
}

bool BangNhau(const ChuKy& a, const ChuKy& b) {
  return a.Dau == b.Dau && a.Goc == b.Goc && a.Song == b.Song && a.CX == b.CX && a.CY == b.CY && a.Hidden == b.Hidden &&
         a.Dong == b.Dong;
}

gotmux::Lines GoiDong(const gotmux::Lines& rows) {
  gotmux::Lines out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(gotmux::PackRow(gotmux::TrimRow(r)));
  return out;
}

GoiVaChuKy GoiDay(const KhungDai& k, bool cu) { return GoiDayCua(k, Goi1Lan(k.Lines), cu); }

SinhKQ SinhGoi(const ChuKy& cu, const KhungDai& k) { return SinhGoiCua(cu, k, Goi1Lan(k.Lines)); }

SinhKQ SinhGoiVua(const ChuKy& cu, KhungDai&& k, long tran) {
  if (k.Alt) return SinhGoi(cu, k);
  DongGoi d = Goi1Lan(k.Lines);
  k.Lines.clear();  // the packed rows stand in for them from here
  const size_t n = d.packed.size();
  size_t total = kGiaGoc;
  for (const auto& j : d.json) total += j.size() + kGiaDong;
  size_t l = 0;
  const size_t rows = k.Rows > 0 ? static_cast<size_t>(k.Rows) : 0;
  while (static_cast<long>(total) > tran && n - l > rows) {
    total -= d.json[l].size() + kGiaDong;
    ++l;
  }
  if (l > 0) {
    const auto cut = static_cast<long>(l);
    k.Dau += static_cast<int64_t>(l);
    d.packed.erase(d.packed.begin(), d.packed.begin() + cut);
    d.json.erase(d.json.begin(), d.json.begin() + cut);
    if (k.Wrap.size() >= n) k.Wrap.erase(k.Wrap.begin(), k.Wrap.begin() + cut);
  }
  return SinhGoiCua(cu, k, std::move(d));
}

KhungDai CatVua(const KhungDai& k, long tran, bool catDuoi) {
  if (k.Alt) return k;
  std::vector<size_t> cost(k.Lines.size());
  size_t total = kGiaGoc;
  for (size_t i = 0; i < k.Lines.size(); ++i) {
    cost[i] = gotmux::ToJSON(gotmux::PackRow(gotmux::TrimRow(k.Lines[i]))).size() + kGiaDong;
    total += cost[i];
  }
  size_t l = 0, j = k.Lines.size();
  const size_t rows = k.Rows > 0 ? static_cast<size_t>(k.Rows) : 0;
  while (static_cast<long>(total) > tran && j - l > rows) {
    if (catDuoi) {
      --j;
      total -= cost[j];
    } else {
      total -= cost[l];
      ++l;
    }
  }
  KhungDai out = k;
  out.Dau = k.Dau + static_cast<int64_t>(l);
  out.Lines.assign(k.Lines.begin() + static_cast<long>(l), k.Lines.begin() + static_cast<long>(j));
  if (k.Wrap.size() >= j) out.Wrap.assign(k.Wrap.begin() + static_cast<long>(l), k.Wrap.begin() + static_cast<long>(j));
  return out;
}

}  // namespace juv::xv
