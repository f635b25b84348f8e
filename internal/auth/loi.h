// Errors of the cloud client that callers tell apart by kind, never by text.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "internal/base/result.h"
#include "internal/httpc/httpc.h"

namespace juv::auth {

// The forced-update notice; also sent to the web UI as JSON.
struct CanCapNhatInfo {
  std::string BanHienTai;   // "ban_hien_tai"
  std::string BanToiThieu;  // "ban_toi_thieu"
  std::string Message;      // "error"
  std::string Code;         // "code"
  bool operator==(const CanCapNhatInfo&) const = default;
};

enum class Kind {
  Other,
  NoToken,          // "chưa đăng nhập"
  ChuaCoMa,         // "chưa có mã": the cloud has no code for a login state yet
  CanCapNhat,       // the cloud demands an update (info filled)
  CanCapNhatGate,   // the gate refused to send the call
  SettingsQuaLon,   // "cấu hình vượt 16 MB"
  XungDotSettings,  // settings conflict (body = the cloud's document, version)
  HTTP,             // a cloud answer turned into an error (status, body)
  NotFound,         // "không tìm thấy"
  Transport,        // no answer came: the call failed on the way (net says how)
};

struct Loi {
  Loi() = default;
  Loi(Kind k, std::string m) : kind(k), msg(std::move(m)) {}

  Kind kind = Kind::Other;
  std::string msg;
  int status = 0;
  std::string body;
  int64_t version = 0;
  CanCapNhatInfo info;
  httpc::Kind net = httpc::Kind::Other;  // Transport only
  // A caller's own kind of an Other failure (one its callback returned
  // through a cloud edit), kept when the Loi becomes a plain error.
  const ErrorKind* code = nullptr;

  const std::string& message() const { return msg; }
  bool is(Kind k) const { return kind == k; }
  bool is(const ErrorKind& k) const { return code == &k; }
  // Where only the text matters, a Loi travels as the project's plain error.
  operator Error() const { return Error{msg, code}; }
};

inline Loi LoiKhac(std::string msg) { return Loi{Kind::Other, std::move(msg)}; }
inline Loi LoiKhac(const ErrorKind& k, std::string msg) {
  Loi l{Kind::Other, std::move(msg)};
  l.code = &k;
  return l;
}
// A call that got no answer, with the transport's kind and text.
inline Loi LoiTruyen(const httpc::Error& e) {
  Loi l{Kind::Transport, e.msg};
  l.net = e.kind;
  return l;
}
// A JSON parse error's text without the bytes the parser last read: those
// may be a piece of a token.
std::string loiJSON(const char* what);

extern const char* const kMsgNoToken;
extern const char* const kMsgChuaCoMa;
extern const char* const kMsgCanCapNhatGate;
extern const char* const kMsgSettingsQuaLon;
extern const char* const kMsgNotFound;

inline Loi ErrNoToken() { return Loi{Kind::NoToken, kMsgNoToken}; }
inline Loi ErrChuaCoMa() { return Loi{Kind::ChuaCoMa, kMsgChuaCoMa}; }
inline Loi ErrCanCapNhatGate() { return Loi{Kind::CanCapNhatGate, kMsgCanCapNhatGate}; }
inline Loi ErrSettingsQuaLon() { return Loi{Kind::SettingsQuaLon, kMsgSettingsQuaLon}; }
inline Loi ErrNotFound() { return Loi{Kind::NotFound, kMsgNotFound}; }
// The error form of a notice: its message, or the standard text.
Loi ErrCanCapNhat(const CanCapNhatInfo& info);
// A cloud answer as an error (HTTPLoi).
Loi HTTPLoi(int status, std::string body, std::string msg);
// The settings conflict, carrying the cloud's current document and version.
Loi XungDotSettings(std::string ban, int64_t version);

// Result whose failure keeps its kind; same shape as juv::Result.
template <class T>
class [[nodiscard]] KetQua {
 public:
  KetQua(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  KetQua(Loi e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Loi& error() const { return std::get<1>(v_); }
  bool failedWith(Kind k) const { return !ok() && error().kind == k; }

 private:
  std::variant<T, Loi> v_;
};

struct Ok {};
using TrangThai = KetQua<Ok>;
inline TrangThai OkTT() { return Ok{}; }

}  // namespace juv::auth
