#include "internal/safegate/signed.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/artifactsign/artifactsign.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/grammar.h"

namespace juv::safegate {

const char* const kErrHetHan = "bản ký đã hết hạn";
const char* const kErrKhongXacNhan =
    "không xác nhận được trạng thái an toàn của cuộc chat — chưa mở chat (kiểm tra mạng/đăng nhập rồi thử lại)";

LoiAn::LoiAn(const LoiMo& e) : msg(e.msg), code(e.code), la(e.docsLa) {
  if (la) loai = LoaiLoi::DocsLa;
}

LoiAn ErrHetHan() { return LoiAn{LoaiLoi::HetHan, kErrHetHan}; }

LoiAn BocKhongXacNhan(const std::string& what) {
  return LoiAn{LoaiLoi::KhongXacNhan, fmt::format("{}: {}", kErrKhongXacNhan, what)};
}

namespace {

using json = nlohmann::json;

bool xacMinhEd25519(const KhoaEd& key, std::string_view msg, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Fields as a strict decoder takes them: a missing key or null keeps the
// zero value, a value of another type is an error.
struct DocTruong {
  const json& j;
  std::string loi;
  void chuoi(const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) return sai(k);
    out = it->get<std::string>();
  }
  void so(const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) return sai(k);
    out = it->get<int64_t>();
  }
  void logic(const char* k, bool& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_boolean()) return sai(k);
    out = it->get<bool>();
  }
  void sai(const char* k) {
    if (loi.empty()) loi = fmt::format("trường {} sai kiểu", QuoteText(k));
  }
};

// Parses the payload as an object; nullopt with the parser's text otherwise.
std::optional<json> docDoiTuong(std::string_view payload, std::string* loi) {
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded()) {
    *loi = "không phải JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    *loi = "không phải đối tượng JSON";
    return std::nullopt;
  }
  return j;
}

Status kiemConv(std::string_view caller, const std::string& payloadConv, const char* msg) {
  if (!ConvHopLe(caller) || caller != payloadConv) return Err(msg);
  return {};
}

}  // namespace

KeySet khoaTu(const std::vector<std::pair<std::string, std::string>>& nhung, std::string_view danhSach) {
  KeySet ks;
  auto lay = [&](const std::string& id, std::string_view b64) {
    auto raw = giaiBase64(b64);
    if (id.empty() || !raw || raw->size() != 32) return;
    KhoaEd k;
    std::copy(raw->begin(), raw->end(), k.begin());
    ks[id] = k;
  };
  for (const auto& [id, b64] : nhung) lay(id, b64);
  size_t start = 0;
  while (start <= danhSach.size()) {
    size_t end = danhSach.find(',', start);
    if (end == std::string_view::npos) end = danhSach.size();
    std::string_view e = danhSach.substr(start, end - start);
    start = end + 1;
    size_t eq = e.find('=');
    if (eq == std::string_view::npos || eq < 1) continue;
    lay(std::string(e.substr(0, eq)), e.substr(eq + 1));
  }
  return ks;
}

// One base64 and digest for every signed format of the host.
std::optional<std::string> giaiBase64(std::string_view s) { return artifactsign::DecodeBase64(s); }
std::string maBase64(std::string_view bytes) { return artifactsign::EncodeBase64(bytes); }
std::string sha256Hex(std::string_view bytes) { return artifactsign::Sha256Hex(bytes); }

Result<std::string, LoiAn> moPhongBi(std::string_view blob, const KeySet& keys, std::string_view line) {
  if (blob.empty() || blob.size() > kMaxBanKy) return LoiAn(Err("bản ký rỗng hoặc quá lớn"));
  json env = json::parse(blob, nullptr, false);
  std::string payloadB64, sigB64;
  {
    std::string why;
    if (env.is_discarded()) {
      why = "không phải JSON";
    } else if (!env.is_object() && !env.is_null()) {
      why = "không phải đối tượng JSON";
    } else if (env.is_object()) {
      DocTruong d{env, ""};
      d.chuoi("payload", payloadB64);
      d.chuoi("sig", sigB64);
      why = d.loi;
    }
    if (!why.empty()) return LoiAn(Err(fmt::format("bản ký không phải JSON phong bì: {}", why)));
  }
  auto payload = giaiBase64(payloadB64);
  if (!payload || payload->empty()) return LoiAn(Err("payload không đọc được"));
  auto sig = giaiBase64(sigB64);
  if (!sig || sig->size() != 64) return LoiAn(Err("chữ ký không đọc được"));
  std::string kid;
  {
    std::string why;
    auto j = docDoiTuong(*payload, &why);
    if (j) {
      auto it = j->find("kid");
      if (it != j->end() && it->is_string()) kid = it->get<std::string>();
    }
    if (kid.empty()) return LoiAn(Err("thiếu kid"));
  }
  auto k = keys.find(kid);
  if (k == keys.end()) return LoiAn(Err(fmt::format("kid {} không có trong khoá nhúng", QuoteText(kid))));
  std::string msg(line);
  msg += *payload;
  if (!xacMinhEd25519(k->second, msg, *sig)) return LoiAn(Err("chữ ký sai"));
  return std::move(*payload);
}

Status kiemThoiGian(int64_t issuedAt, int64_t maxAge, int64_t tran, ThoiDiem now, bool* hetHan) {
  *hetHan = false;
  if (maxAge <= 0 || maxAge > tran) {
    return Err(fmt::format("max_age không hợp lệ (trần {})", DangThoiGian(std::chrono::seconds(tran))));
  }
  const int64_t n = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (issuedAt > n + kLechTuongLai) return Err("issued_at ở tương lai");
  // issued_at is at most now + 5 min here, so the sum cannot overflow.
  if (!(n < issuedAt + maxAge)) *hetHan = true;
  return {};
}

Result<StateDaKiem, LoiAn> KiemBanStateHetHan(std::string_view blob, const KeySet& keys, std::string_view userID,
                                              std::string_view convID, ThoiDiem now) {
  auto payload = moPhongBi(blob, keys, kDongState);
  if (!payload.ok()) return payload.error();
  std::string why;
  auto j = docDoiTuong(*payload, &why);
  StateDaKiem r;
  BanState& s = r.st;
  if (j) {
    DocTruong d{*j, ""};
    d.chuoi("typ", s.typ);
    d.chuoi("kid", s.kid);
    d.chuoi("user_id", s.user_id);
    d.chuoi("conv_id", s.conv_id);
    d.logic("safe", s.safe);
    d.so("config_version", s.config_version);
    d.so("approvals_epoch", s.approvals_epoch);
    d.so("issued_at", s.issued_at);
    d.so("max_age", s.max_age);
    why = d.loi;
  }
  if (!why.empty()) return LoiAn(Err(fmt::format("payload state hỏng: {}", why)));
  if (s.typ != "state") return LoiAn(Err(fmt::format("sai loại bản ký ({})", QuoteText(s.typ))));
  if (s.user_id.empty() || (!userID.empty() && userID != s.user_id)) return LoiAn(Err("state của người dùng khác"));
  if (auto st = kiemConv(convID, s.conv_id, "state của cuộc chat khác"); !st.ok()) return LoiAn(st.error());
  if (s.config_version < 0 || s.approvals_epoch < 0) return LoiAn(Err("config_version/approvals_epoch âm"));
  if (auto st = kiemThoiGian(s.issued_at, s.max_age, kTranState, now, &r.hetHan); !st.ok()) {
    return LoiAn(st.error());
  }
  return r;
}

Result<BanState, LoiAn> KiemBanState(std::string_view blob, const KeySet& keys, std::string_view userID,
                                     std::string_view convID, ThoiDiem now) {
  auto r = KiemBanStateHetHan(blob, keys, userID, convID, now);
  if (!r.ok()) return r.error();
  if (r->hetHan) return ErrHetHan();
  return r->st;
}

Result<BanDuyet, LoiAn> KiemBanDuyet(std::string_view blob, const KeySet& keys, std::string_view userID,
                                     std::string_view convID, ThoiDiem now) {
  auto payload = moPhongBi(blob, keys, kDongDuyet);
  if (!payload.ok()) return payload.error();
  std::string why;
  auto j = docDoiTuong(*payload, &why);
  BanDuyet b;
  if (j) {
    DocTruong d{*j, ""};
    d.chuoi("typ", b.typ);
    d.chuoi("kid", b.kid);
    d.chuoi("user_id", b.user_id);
    d.chuoi("conv_id", b.conv_id);
    d.chuoi("pattern", b.pattern);
    d.so("config_version", b.config_version);
    d.so("approvals_epoch", b.approvals_epoch);
    d.so("issued_at", b.issued_at);
    d.so("max_age", b.max_age);
    auto it = j->find("items");
    if (it != j->end() && !it->is_null()) {
      if (!it->is_array()) {
        d.sai("items");
      } else {
        for (const auto& e : *it) {
          if (e.is_null()) {
            b.items.push_back({});
            continue;
          }
          if (!e.is_object()) {
            d.sai("items");
            break;
          }
          DocTruong di{e, ""};
          ItemDuyet item;
          di.chuoi("rel", item.rel);
          di.chuoi("sha256", item.sha256);
          if (!di.loi.empty() && d.loi.empty()) d.loi = di.loi;
          b.items.push_back(std::move(item));
        }
      }
    }
    why = d.loi;
  }
  if (!why.empty()) return LoiAn(Err(fmt::format("payload bản duyệt hỏng: {}", why)));
  if (b.typ != "approved") return LoiAn(Err(fmt::format("sai loại bản ký ({})", QuoteText(b.typ))));
  if (userID.empty() || userID != b.user_id) return LoiAn(Err("bản duyệt của người dùng khác"));
  if (auto st = kiemConv(convID, b.conv_id, "bản duyệt của cuộc chat khác"); !st.ok()) return LoiAn(st.error());
  if (b.config_version < 0 || b.approvals_epoch < 0) return LoiAn(Err("config_version/approvals_epoch âm"));
  bool hetHan = false;
  if (auto st = kiemThoiGian(b.issued_at, b.max_age, kTranDuyet, now, &hetHan); !st.ok()) return LoiAn(st.error());
  if (hetHan) return ErrHetHan();
  auto re = KiemRegex(b.pattern);
  if (!re.ok()) return LoiAn(Err(fmt::format("pattern trong bản duyệt: {}", re.error().msg)));
  std::set<std::string> thay;
  for (const auto& it : b.items) {
    auto norm = ChuanHoaRel(it.rel, false);
    if (!norm.ok() || *norm != it.rel) {
      return LoiAn(Err(fmt::format("rel chưa chuẩn hoá trong bản duyệt: {}", QuoteText(it.rel))));
    }
    if (!khopMauRe(re->get(), it.rel)) return LoiAn(Err(fmt::format("rel {} không khớp pattern", QuoteText(it.rel))));
    const bool hex = it.sha256.size() == 64 && std::all_of(it.sha256.begin(), it.sha256.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return LoiAn(Err("sha256 sai định dạng"));
    if (!thay.insert(it.rel).second) return LoiAn(Err("rel trùng trong bản duyệt"));
  }
  return b;
}

}  // namespace juv::safegate
