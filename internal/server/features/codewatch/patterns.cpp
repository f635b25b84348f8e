#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/ccfree/luat.h"
#include "internal/server/features/codewatch/decide.h"

namespace juv::server::codewatch {

namespace {

using json = nlohmann::json;

bool laBool(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string laChuoi(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

const std::vector<canhMau>& canhMauMacDinh() {
  static const std::vector<canhMau> m = canhMauDung(json(canhMauMacDinhHang()), nullptr);
  return m;
}

std::vector<canhMau> canhMauDung(const json& rows,
                                 const std::function<void(const std::string&, const std::string&)>& boQua) {
  std::vector<canhMau> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    if (!r.is_object() || !laBool(r, "bat")) continue;
    const std::string loai = laChuoi(r, "loai");
    if (loai != "het_luot" && loai != "xac_nhan" && loai != "gia_tien") continue;
    ccfree::Luat l;
    l.Mau = laChuoi(r, "mau");
    l.LaRegex = laBool(r, "la_regex");
    l.KhongHoaThuong = laBool(r, "khong_hoa_thuong");
    auto re = l.DungRegex();
    if (!re.ok()) {
      if (boQua) boQua(l.Mau, re.error().msg);
      continue;
    }
    out.push_back({loai, laChuoi(r, "agent"), *re});
  }
  return out;
}

bool canhKhop(const std::vector<canhMau>& mau, std::string_view loai, std::string_view agent, std::string_view text) {
  for (const auto& m : mau) {
    if (m.Loai != loai || (!m.Agent.empty() && m.Agent != agent)) continue;
    if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *m.Re)) return true;
  }
  return false;
}

}  // namespace juv::server::codewatch
