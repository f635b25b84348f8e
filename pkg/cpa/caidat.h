// Per-source settings that shape the calls a source serves: an output cap,
// a thinking level, and an output limit learned from a provider's error
// (nguon-cai-dat.json, keyed by short id); the information row of a source;
// the request fields that set a thinking level per provider and model.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

inline constexpr int64_t kMaxTokensTran = 1048576;

struct NguonCaiDat {
  int64_t MaxTokens = 0;
  std::string Thinking;  // "thap", "tat" or ""
  int64_t GioiHan = 0;
  std::string GioiHanDen;  // RFC 3339
  // The record as it holds at now: an expired or unreadable limit reads as none.
  NguonCaiDat hieuLuc(std::chrono::system_clock::time_point now) const;
};

std::string nguonCaiDatPath();
// The whole map; a missing or unreadable file reads as empty.
std::map<std::string, NguonCaiDat> docNguonCaiDat();
NguonCaiDat CaiDatNguon(const std::string& tienTo);
// sua runs under the settings lock: it must not read or write settings itself.
Status DatCaiDatNguon(const std::string& tienTo, const std::function<void(NguonCaiDat&)>& sua);
// The learned limit n, holding for 7 days; whether it was stored.
bool HocGioiHanNguon(const std::string& tienTo, int64_t n);

// RFC 3339 with the local offset, and its reading (false when it does not parse).
std::string rfc3339Local(std::chrono::system_clock::time_point t);
bool docRFC3339(const std::string& s, std::chrono::system_clock::time_point& out);

struct NguonThongTin {
  std::string TienTo;
  std::string Nhan;
  std::string Loai;
  std::string Nha;
  std::string Model;
  std::string Base;
};
NguonThongTin thongTinTV(const ThanhVien& tv, const RotateState& r);
// The store and rotation record the look-ups read (replaceable: the store as
// read from disk by default, nothing written).
using ChuanBiFn = std::function<std::pair<std::vector<ThanhVien>, RotateState>()>;
void datPlChuanBi(ChuanBiFn fn);
std::pair<std::vector<ThanhVien>, RotateState> plChuanBi();
std::pair<NguonThongTin, bool> ThongTinNguon(const std::string& tienTo);
// Label and current model of the source with that short id; both empty when none.
std::pair<std::string, std::string> NhanTheoTienTo(const std::string& tienTo);

// The request fields (a JSON object's text) that set level muc ("thap" or
// "tat"), "" when there are none.
std::string ThinkingThamSo(const std::string& nha, const std::string& model, const std::string& base,
                           const std::string& muc);

}  // namespace juv::cpa
