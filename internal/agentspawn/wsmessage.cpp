#include "internal/agentspawn/wsmessage.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

namespace juv::agentspawn {

namespace {

using nlohmann::ordered_json;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class N>
void PutNum(ordered_json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
void PutBool(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <class T>
void PutOpt(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
void PutRaw(ordered_json& j, const char* key, const std::string& raw) {
  if (!raw.empty()) j[key] = ordered_json::parse(raw);
}

// A number that does not fit the field is refused like a wrong type (a
// fraction is cut as before); converting it would be undefined.
template <class N>
N Number(const ordered_json& v, const char* key) {
  constexpr N lo = std::numeric_limits<N>::min(), hi = std::numeric_limits<N>::max();
  bool fits;
  if (v.is_number_float()) {
    // -lo is a power of two, exact as a double; NaN fits nothing.
    double d = v.get<double>();
    fits = d >= static_cast<double>(lo) && d < -static_cast<double>(lo);
  } else if (v.is_number_unsigned()) {
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    fits = i >= lo && i <= hi;
  } else {
    return v.get<N>();  // throws the type error
  }
  if (!fits) throw std::out_of_range(std::string(key) + " ngoài khoảng");
  return v.get<N>();
}
template <class T>
T Value(const ordered_json& v, const char* key) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return Number<T>(v, key);
  } else {
    return v.get<T>();
  }
}
template <class T>
void Get(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = Value<T>(*it, key);
}
template <class T>
void GetOpt(const ordered_json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = Value<T>(*it, key);
}
// Out-of-range numbers are refused like a wrong type, never wrapped around.
void GetU16(const ordered_json& j, const char* key, uint16_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer()) throw std::out_of_range(std::string(key) + " ngoài khoảng");
  int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > 65535 ? -1 : it->get<int64_t>();
  if (v < 0 || v > 65535) throw std::out_of_range(std::string(key) + " ngoài khoảng");
  out = static_cast<uint16_t>(v);
}
void GetRaw(const ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->dump();
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Err("base64: độ dài không hợp lệ");
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad > 0) return Err("base64: ký tự không hợp lệ");
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

Result<std::string> EncodeWSMessage(const WSMessage& m) {
  try {
    ordered_json j;
    j["type"] = m.Type;
    PutText(j, "screenflow", m.Screenflow);
    if (!m.Data.empty()) j["data"] = Base64Encode(m.Data);
    PutNum(j, "cols", m.Cols);
    PutNum(j, "rows", m.Rows);
    PutText(j, "text", m.Text);
    if (!m.Caps.empty()) j["caps"] = m.Caps;
    PutText(j, "mode", m.Mode);
    PutNum(j, "proto", m.Proto);
    PutText(j, "req_id", m.ReqID);
    PutText(j, "owner", m.Owner);
    PutText(j, "op", m.Op);
    PutText(j, "code", m.Code);
    PutNum(j, "from", m.From);
    PutNum(j, "n", m.N);
    PutOpt(j, "x", m.X);
    PutOpt(j, "y", m.Y);
    PutText(j, "pham", m.Pham);
    PutText(j, "kieu", m.Kieu);
    PutText(j, "may", m.May);
    PutText(j, "ten", m.Ten);
    PutBool(j, "ep", m.Ep);
    PutText(j, "the", m.The);
    PutOpt(j, "truoc", m.Truoc);
    PutOpt(j, "tu", m.Tu);
    PutBool(j, "abs", m.Abs);
    PutText(j, "inject", m.Inject);
    PutText(j, "man_hinh", m.ManHinh);
    PutRaw(j, "source", m.Source);
    PutRaw(j, "voice_chat", m.VoiceChat);
    PutNum(j, "v", m.V);
    PutText(j, "cmd", m.Cmd);
    PutOpt(j, "ok", m.Ok);
    if (m.Banner) j["banner"] = ordered_json{{"tone", m.Banner->Tone}, {"text", m.Banner->Text}};
    PutRaw(j, "meta", m.Meta);
    PutNum(j, "slash", m.Slash);
    PutBool(j, "nhay", m.Nhay);
    // Replacement characters for invalid UTF-8 in texts, instead of a throw.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

Result<WSMessage> DecodeWSMessage(std::string_view text) {
  try {
    ordered_json j = ordered_json::parse(text);
    if (!j.is_object()) return Err("tin WebSocket không phải đối tượng JSON");
    WSMessage m;
    Get(j, "type", m.Type);
    Get(j, "screenflow", m.Screenflow);
    std::string data;
    Get(j, "data", data);
    if (!data.empty()) {
      auto raw = Base64Decode(data);
      if (!raw.ok()) return raw.error();
      m.Data = std::move(*raw);
    }
    GetU16(j, "cols", m.Cols);
    GetU16(j, "rows", m.Rows);
    Get(j, "text", m.Text);
    Get(j, "caps", m.Caps);
    Get(j, "mode", m.Mode);
    Get(j, "proto", m.Proto);
    Get(j, "req_id", m.ReqID);
    Get(j, "owner", m.Owner);
    Get(j, "op", m.Op);
    Get(j, "code", m.Code);
    Get(j, "from", m.From);
    Get(j, "n", m.N);
    GetOpt(j, "x", m.X);
    GetOpt(j, "y", m.Y);
    Get(j, "pham", m.Pham);
    Get(j, "kieu", m.Kieu);
    Get(j, "may", m.May);
    Get(j, "ten", m.Ten);
    Get(j, "ep", m.Ep);
    Get(j, "the", m.The);
    GetOpt(j, "truoc", m.Truoc);
    GetOpt(j, "tu", m.Tu);
    Get(j, "abs", m.Abs);
    Get(j, "inject", m.Inject);
    Get(j, "man_hinh", m.ManHinh);
    GetRaw(j, "source", m.Source);
    GetRaw(j, "voice_chat", m.VoiceChat);
    Get(j, "v", m.V);
    Get(j, "cmd", m.Cmd);
    GetOpt(j, "ok", m.Ok);
    if (auto it = j.find("banner"); it != j.end() && !it->is_null()) {
      SlashBanner b;
      Get(*it, "tone", b.Tone);
      Get(*it, "text", b.Text);
      m.Banner = b;
    }
    GetRaw(j, "meta", m.Meta);
    Get(j, "slash", m.Slash);
    Get(j, "nhay", m.Nhay);
    return m;
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  } catch (const std::out_of_range& e) {
    return Err(e.what());
  }
}

namespace {

// The same text EncodeWSMessage writes for a type and data only, built
// directly: output is the busiest message of the terminal socket, and
// base64 needs no JSON escapes.
std::string typeVaData(std::string_view type, std::string_view bytes) {
  std::string out;
  out.reserve(32 + (bytes.size() + 2) / 3 * 4);
  out += "{\"type\":\"";
  out += type;
  out += '"';
  if (!bytes.empty()) {
    out += ",\"data\":\"";
    out += Base64Encode(bytes);
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> EncodeOutput(std::string_view bytes) { return typeVaData("output", bytes); }

Result<std::string> EncodeSnapshot(std::string_view bytes) { return typeVaData("snapshot", bytes); }

}  // namespace juv::agentspawn
