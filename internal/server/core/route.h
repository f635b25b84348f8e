// A route of the host as the table declares it: what the request must bring
// (Needs, checked once before the handler) and the bound handler.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <type_traits>

#include "internal/httpd/http.h"

namespace juv::server {

class Services;
class Features;

// Checked in this order; the first that fails answers the request.
struct Needs {
  // 401 "cần đăng nhập" unless signed in.
  bool login = false;
  // 503 "core store chưa sẵn sàng" without the projects store (after login).
  bool core = false;
  // 403 nguon_la unless the owner's UI or a running agent with its key.
  bool proof = false;
  // 400 "id không hợp lệ" unless the {id} path value is a signed 64-bit number.
  bool id = false;
  // A JSON object body read up to this many bytes; 0: the handler reads it.
  size_t json = 0;
  // 400 with this text when the body is not a JSON object.
  const char* jsonError = "JSON không hợp lệ";
};

inline constexpr Needs kNone{};
inline constexpr Needs kLogin{.login = true};
inline constexpr Needs kCore{.login = true, .core = true};
// Reads of the owner's projects, conversations and folders: any local
// program can reach loopback, so they need the proof the writes need.
inline constexpr Needs kCoreProof{.login = true, .core = true, .proof = true};

// What the checks found, for the handler.
struct Call {
  int64_t id = 0;
  nlohmann::json* body = nullptr;  // set when Needs.json
};

// Writes the failing check's answer and returns false, or fills c.
bool checkNeeds(Services& s, const Needs& n, httpd::ResponseWriter& w, httpd::Request& r, Call& c);

using Bound = void (*)(Features&, httpd::ResponseWriter&, httpd::Request&, const Call&);

// A handler method bound for the table: &Feature::method with either
// (ResponseWriter&, Request&) or (ResponseWriter&, Request&, const Call&).
template <auto M>
struct Bind;
template <class F, void (F::*M)(httpd::ResponseWriter&, httpd::Request&)>
struct Bind<M> {
  using Feature = F;
  template <class Fs>
  static void call(Fs& fs, httpd::ResponseWriter& w, httpd::Request& r, const Call&) {
    (fs.template get<F>().*M)(w, r);
  }
};
template <class F, void (F::*M)(httpd::ResponseWriter&, httpd::Request&, const Call&)>
struct Bind<M> {
  using Feature = F;
  template <class Fs>
  static void call(Fs& fs, httpd::ResponseWriter& w, httpd::Request& r, const Call& c) {
    (fs.template get<F>().*M)(w, r, c);
  }
};

}  // namespace juv::server
