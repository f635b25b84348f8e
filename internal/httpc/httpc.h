// The one libcurl core under every outbound HTTP client of the process: it
// sets up the transfer (methods, headers, body, time limits, no proxy from
// the environment, http and https only), collects the answer up to a cap,
// optionally vets every address before it is dialled and follows redirects
// through a rule, and keeps warm connections in a pool. Failures carry a
// kind, so callers never tell them apart by their text.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace juv::httpc {

enum class Kind {
  Setup,             // libcurl could not start the transfer
  BadURL,            // malformed, or a scheme other than http and https
  DNS,               // the host name did not resolve
  Connect,           // refused or unreachable
  Timeout,           // the time limit passed
  TLS,               // handshake or certificate
  Network,           // the connection broke or the reply was not HTTP
  TooManyRedirects,  // past the redirect limit
  Blocked,           // the address check refused to dial
  RedirectRefused,   // the redirect rule refused the next address
  Other,
};

// A failed transfer. msg is the text shown to people; the kind is what
// callers decide on. Passes as the project's plain Error where only the text
// matters.
struct Error : juv::Error {
  Error() = default;
  Error(Kind k, std::string m) : juv::Error{std::move(m)}, kind(k) {}
  Kind kind = Kind::Other;
  using juv::Error::is;
  bool is(Kind k) const { return kind == k; }
};

template <class T>
using Result = juv::Result<T, Error>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup; "" when absent.
std::string headerValue(const HeaderList& h, std::string_view name);
bool hasHeader(const HeaderList& h, std::string_view name);

class Pool;

// What to do with answer bytes past the cap.
enum class AtCap {
  Discard,  // read on to the end (the connection stays usable), keep the cap
  Stop,     // stop reading: the transfer ends there, the answer is kept
};

// May the transfer go on to url after `made` requests? (made >= 1)
using RedirectRule = std::function<bool(const std::string& url, int made)>;
// True when the address (4 or 16 bytes) must not be dialled.
using AddressCheck = std::function<bool(std::span<const uint8_t>)>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // in order; an empty value is sent as an empty header
  std::optional<std::string> body;
  // Headers libcurl adds by itself and this request must go without, unless
  // headers names them. Content-Type (its guess of a form) and Expect (its
  // 100-continue round trip) are never added.
  std::vector<std::string> withoutDefault;

  std::chrono::milliseconds timeout{0};  // the whole call, redirects included; 0: none
  std::chrono::milliseconds connectTimeout{0};
  size_t cap = 1 << 20;
  AtCap atCap = AtCap::Discard;

  // A failure once the status line has come still gives the answer, with
  // the bytes read so far (Response::cut).
  bool answerOnceStarted = false;

  // Redirects: maxRedirects > 0 lets libcurl follow them itself; a rule
  // makes the core follow them hop by hop (each hop asked of the rule, a
  // 303, or a 301/302 after POST, goes on as GET without a body, and
  // Authorization and Cookie stay behind). Neither: a redirect is an answer.
  long maxRedirects = 0;
  RedirectRule redirectRule;

  // Asked before every dial, redirects included.
  AddressCheck blocked;

  // Told after each piece of the body: bytes so far and the announced
  // length (0 when the answer announced none).
  std::function<void(uint64_t got, uint64_t total)> onProgress;

  // Warm connections, DNS and TLS sessions kept between calls; none: a
  // fresh handle that ends with the call.
  Pool* pool = nullptr;

  // Streaming: the body goes to onChunk piece by piece (head holds the
  // status and headers of the answer) instead of Response::body, and the cap
  // does not apply. onChunk returning false stops the transfer there; the
  // Response then comes back with truncated set.
  std::function<bool(const Response& head, std::string_view chunk)> onChunk;
  // Asked about once a second while the transfer runs and after each piece;
  // false aborts it (a failure of kind Other, or Response::cut once the
  // answer has started).
  std::function<bool()> keepGoing;
  // Largest piece handed to onChunk; 0: libcurl's default.
  size_t chunkSize = 0;
  // Streaming decided by the answer: once the final header block has come,
  // onHead is asked with its status and headers; true hands every body piece
  // to onPiece as it arrives instead of collecting it (false from onPiece
  // ends the transfer, reported as a Network error). Otherwise the body is
  // collected as usual.
  std::function<bool(int status, const HeaderList& headers)> onHead;
  std::function<bool(std::string_view piece)> onPiece;
  // Asked while the transfer runs; true ends it (a Timeout-free Network error).
  std::function<bool()> cancelled;
};

struct Response {
  int status = 0;
  std::string reason;     // the status line's reason phrase ("Not Found")
  bool streamed = false;  // onHead took the body: body stays empty
  HeaderList headers;     // of the last answer only
  std::string body;       // at most cap bytes
  bool truncated = false;
  std::optional<Error> cut;  // answerOnceStarted: why the answer ended early
  std::string Header(std::string_view name) const { return headerValue(headers, name); }
};

// One call. Any status is a Response; only a transfer that failed is an Error.
Result<Response> Perform(const Request& req);

// Easy handles kept warm for reuse, with their connections, and one DNS
// cache and TLS session cache for all of them behind a lock per kind of
// data. Connections themselves are never shared between handles: libcurl
// does not support one connection cache used by several threads at once.
class Pool {
 public:
  explicit Pool(size_t idleLimit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend class Handle;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace juv::httpc
