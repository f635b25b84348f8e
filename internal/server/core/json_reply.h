// JSON replies and the small checks every route shares.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "internal/httpd/http.h"

namespace juv::auth {
struct Loi;
}

namespace juv::server {

class Services;

// JSON replies: "application/json; charset=utf-8", <, >, & (and U+2028,
// U+2029) escaped, one line feed after the value.
void writeJSON(httpd::ResponseWriter& w, int status, const nlohmann::json& v);
void writeJSON(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
void writeError(httpd::ResponseWriter& w, int status, const std::string& msg);
// The JSON text writeJSON sends (without the line feed).
std::string encodeJSON(const nlohmann::ordered_json& v);
std::string encodeJSON(const nlohmann::json& v);

// A signed decimal 64-bit integer; nullopt for anything else.
std::optional<int64_t> soNguyen64(const std::string& s);
// The {id} path value as a signed decimal 64-bit integer; nullopt when
// missing, empty or not such a number.
std::optional<int64_t> pathID(const httpd::Request& r);
// 404 "không tìm thấy" for the core store's not-found error, else 500 with its text.
void writeCoreErr(httpd::ResponseWriter& w, const auth::Loi& err);

// 401 when not logged in, then 503 without a core store; false when answered.
bool canCore(Services& s, httpd::ResponseWriter& w);
// A JSON object body; nullopt when the body is not one (empty counts as none).
std::optional<nlohmann::json> docThanJSON(httpd::Request& r, size_t limit = 1 << 20);

// The session key a conversation pass stands for, "" when it stands for none.
std::string keyCuaGiay(const Services& s, const std::string& pass);
// The caller's conversation when the request carries a valid conversation
// key of a running agent; nullopt otherwise.
std::optional<int64_t> convCuaNguoiGoi(const Services& s, const httpd::Request& r);
// The 403 nguon_la answer.
void tuChoiNguonLa(httpd::ResponseWriter& w);
// The caller check of the routes that change state without naming a
// conversation: the UI or an agent with its key. False when answered.
bool chanNguonLa(Services& s, httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace juv::server
