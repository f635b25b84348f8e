#include "internal/server/core/json_reply.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/auth/loi.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

// The dumped text holds <, >, & and the two line separators only inside
// strings, so they can be escaped on the whole text.
std::string escapeForHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < in.size() &&
               static_cast<unsigned char>(in[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string encode(const J& v) {
  return escapeForHTML(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <class J>
void write(ResponseWriter& w, int status, const J& v) {
  std::string body = encode(v);
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::string encodeJSON(const nlohmann::ordered_json& v) { return encode(v); }
std::string encodeJSON(const nlohmann::json& v) { return encode(v); }

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v) { write(w, status, v); }
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v) { write(w, status, v); }

void writeError(ResponseWriter& w, int status, const std::string& msg) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", msg}});
}

}  // namespace juv::server
