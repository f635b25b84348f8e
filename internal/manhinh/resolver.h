// Which screen flow a new session gets: "gom" (cells in the shared Node
// emulator) or "term" (the in-process emulator). The environment variable
// overrides; otherwise the cloud answers for the logged-in user, the last
// answer is remembered on disk for 24 hours, and nothing known means "gom".
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"

namespace juv::manhinh {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds FetchLimit = 800ms;
inline constexpr std::chrono::hours LKGMaxAge{24};
inline constexpr std::chrono::minutes kLKGFuture{1};  // how far ahead a record may be dated

// The cloud's refusals: the resolver answers "gom" for them without the
// remembered record, whatever detail a caller wraps around their text.
inline constexpr ErrorKind KindNoAPI{"screen-no-api"};
inline constexpr ErrorKind KindUnauth{"screen-unauthorized"};
inline constexpr const char* ErrNoAPI = "server chưa có API man-hinh";
inline constexpr const char* ErrUnauth = "token không hợp lệ";
inline constexpr const char* kLKGFile = "man_hinh_lkg.json";

// "gom"/"gotmux" → "gom", "term"/"xterm" → "term", anything else → "".
std::string chuan(std::string_view name);

struct Answer {
  std::string Screenflow;
  std::string Mode;
  std::string Source;
  // flow and source as "%s(%s)".
  std::string String() const;
};
std::string flow(const Answer& a);
// The cloud's JSON; other keys are ignored, missing ones are empty.
Result<Answer> ParseAnswer(std::string_view body);

using Clock = std::chrono::system_clock;

struct LKG {
  std::string User;
  std::string Mode;
  Clock::time_point At;
};
std::string ToJSON(const LKG& r);
Result<LKG> ParseLKG(std::string_view body);
// RFC 3339 with the fraction as needed, in UTC ("Z").
std::string RFC3339(Clock::time_point t);
std::optional<Clock::time_point> ParseRFC3339(std::string_view s);

// What a cloud fetch may spend: it gives up at the deadline or on stop.
struct Ctx {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
  // "context deadline exceeded" or "context canceled" once over.
  std::optional<Error> Over() const;
};

using FetchFn = std::function<Result<Answer>(const Ctx&)>;

class Resolver {
 public:
  std::function<std::string()> UserID;
  FetchFn Fetch;
  std::string Dir;
  std::function<Clock::time_point()> Now;
  std::function<std::string(const std::string&)> Getenv;

  // (flow, source); never fails, the flow is always "gom" or "term".
  std::pair<std::string, std::string> Resolve(std::stop_token stop = {});

  void saveLKG(const LKG& r);
  std::optional<LKG> loadLKG();

 private:
  Clock::time_point NowOrClock() const { return Now ? Now() : Clock::now(); }
  std::mutex mu_;  // serialises the record file
};

// What the host gives the resolver: the stored login and the cloud client.
struct Login {
  std::string UserID;
  std::string AccessToken;
};
struct CloudReply {
  int Status = 0;
  std::string Body;
};
struct HostDeps {
  // The stored login; nullopt when none (or unreadable).
  std::function<std::optional<Login>()> LoadToken;
  // An authenticated cloud call carrying the device id:
  // (method, path, access token) → status and body, or the call's error.
  std::function<Result<CloudReply>(const std::string&, const std::string&, const std::string&)> AppAPIWithDevice;
};

// GET /api/app/man-hinh/me through deps, within ctx.
Result<Answer> fetchServer(const HostDeps& deps, const Ctx& ctx);

// The host's resolver: Dir is the configuration directory (empty when it
// cannot be had), UserID reads the stored login, Fetch is fetchServer.
std::shared_ptr<Resolver> NewHost(HostDeps deps);

}  // namespace juv::manhinh
