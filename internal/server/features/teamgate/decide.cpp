// The gate's pure part: the decision over a board, the refusal texts and
// the strict reading of a board answer.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/text.h"
#include "internal/server/features/teamgate/teamgate.h"

namespace juv::server {

namespace {

const char* const kVaiThuTu[] = {"dp", "p", "d", "c"};
constexpr size_t kBangToiDaByte = 1 << 20;
constexpr size_t kBangToiDaViec = 5000;

bool coVai(const ViecQD& v, int64_t conv, bool boDp) {
  if (conv <= 0) return false;
  for (const char* k : kVaiThuTu) {
    if (boDp && std::string_view(k) == "dp") continue;
    if (v.role(k) == conv) return true;
  }
  return false;
}

std::string dongTuQuanLy(const std::string& ten) {
  static const std::pair<const char*, const char*> bang[] = {
      {"xoa", "xoá"},
      {"dung", "dừng"},
      {"doi-ten", "đổi tên"},
      {"cau-hinh", "đổi cấu hình"},
      {"huy-luot", "huỷ lượt chạy của"},
      {"phien-moi", "mở phiên mới cho"},
      {"rebind-phien", "đổi phiên của"},
  };
  for (const auto& [k, v] : bang)
    if (ten == k) return v;
  return ten;
}

Result<ViecQD> giaiViec(const nlohmann::json& j) {
  if (!j.is_object()) return Err("việc không phải object");
  ViecQD v;
  auto chuoi = [&](const char* key, std::string* out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!chuoi("slug", &v.slug) || !chuoi("ten", &v.ten) || !chuoi("hien_trang", &v.hienTrang))
    return Err("trường chữ của việc sai kiểu");
  if (auto it = j.find("vai"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("vai không phải object");
    for (auto& [k, val] : it->items()) {
      if (!val.is_number_integer()) return Err("vai '" + k + "' không phải số nguyên");
      v.vai[k] = val.get<int64_t>();
    }
  }
  if (auto it = j.find("log_cuoi"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("log_cuoi không phải object");
    if (auto id = it->find("id"); id != it->end() && !id->is_null()) {
      if (!id->is_number_integer()) return Err("log_cuoi.id không phải số nguyên");
      v.logCuoi = id->get<int64_t>();
    }
  }
  return v;
}

}  // namespace

int64_t ViecQD::role(const std::string& k) const {
  auto it = vai.find(k);
  return it == vai.end() ? 0 : it->second;
}

KetQuaQD quyetDinh(const QuyenDoi& hd, BenGoi bg, int64_t dich, bool anHan, const std::vector<ViecQD>& viec) {
  std::vector<const ViecQD*> ung;
  for (const auto& v : viec)
    if (v.hoatDong() && coVai(v, dich, false)) ung.push_back(&v);
  if (ung.empty()) return {true, "", std::nullopt, ""};
  if (hd.muc == 3) {
    // Anyone may talk to a Leader: only the jobs where the target is a member count.
    std::erase_if(ung, [&](const ViecQD* v) { return !coVai(*v, dich, true); });
    if (ung.empty()) return {true, "", std::nullopt, ""};
  }
  const ViecQD& dau = *ung.front();
  if (bg.loai == LoaiBen::La) {
    if (hd.muc == 3 && anHan) return {true, "an-han", std::nullopt, ""};
    return {false, "giay_la", dau, ""};
  }
  for (const ViecQD* v : ung) {
    if (hd.muc == 2 ? (bg.conv > 0 && v->role("dp") == bg.conv) : coVai(*v, bg.conv, false))
      return {true, "", std::nullopt, ""};
  }
  return {false, "chat_thuoc_doi", dau, ""};
}

std::string tenNgan(const std::string& s) {
  std::string t;
  for (char c : TrimSpace(s)) {
    if (c == '"' || c == '`') continue;
    t += (c == '\n' || c == '\r') ? ' ' : c;
  }
  std::istringstream in(t);
  std::string w, out;
  for (int n = 0; n < 5 && in >> w; ++n) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string loiTu403(const QuyenDoi& hd, int64_t dich, const KetQuaQD& kq, const std::string& bin) {
  std::string slug = kq.viec ? kq.viec->slug : "";
  int64_t dp = kq.viec ? kq.viec->role("dp") : 0;
  std::string ten = tenNgan(kq.viec && !kq.viec->ten.empty() ? kq.viec->ten : slug);
  if (kq.ma == "giay_la")
    return fmt::format(
        "chat {} thuộc việc '{}' nhưng giấy thông hành của bạn không nhận ra (hết hạn hoặc phiên cũ) — mở lại "
        "phiên chat của bạn rồi gọi lại; hoặc nhờ người dùng làm trên giao diện JUV",
        dich, slug);
  if (hd.muc == 2) {
    if (dp <= 0)
      return fmt::format(
          "chat {} thuộc việc '{}' chưa có Leader — hành động '{}' chỉ làm được trên giao diện JUV: nhờ cô/người "
          "dùng",
          dich, slug, dongTuQuanLy(hd.ten));
    return fmt::format(
        "chat {} thuộc việc '{}' của Leader {} — chỉ Leader {} (hoặc người dùng trên giao diện JUV) được {} chat "
        "này; muốn nhờ thì nhắn Leader: {} chat {} --title \"{}\" \"<lời nhắn>\"; cần đội riêng thì tạo chat mới "
        "bằng juv code",
        dich, slug, dp, dp, dongTuQuanLy(hd.ten), bin, dp, ten);
  }
  if (dp <= 0)
    return fmt::format("chat {} thuộc việc '{}' chưa có Leader — nhờ cô/người dùng trên giao diện JUV", dich, slug);
  return fmt::format(
      "chat {} thuộc việc '{}' của Leader {} — muốn nhờ thì nhắn Leader: {} chat {} --title \"{}\" \"<lời "
      "nhắn>\"; cần đội riêng thì tạo chat mới bằng juv code",
      dich, slug, dp, bin, dp, ten);
}

Result<std::vector<ViecQD>> giaiBangViec(const std::string& body) {
  if (body.size() > kBangToiDaByte) return Err("bảng việc quá lớn");
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("bảng việc không phải JSON object");
  std::vector<ViecQD> out;
  auto it = j.find("viec");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Err("viec không phải mảng");
  if (it->size() > kBangToiDaViec) return Err("bảng việc quá nhiều việc");
  for (const auto& e : *it) {
    auto v = giaiViec(e);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace juv::server
