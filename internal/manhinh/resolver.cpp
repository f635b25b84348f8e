#include "internal/manhinh/resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/gotmux/chan.h"
#include "internal/safego/safego.h"

namespace juv::manhinh {

namespace {

using nlohmann::json;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A string member, or "" when missing or null; any other type is an error.
bool StringField(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Runs fn in the background and waits for it within ctx; a late result is dropped.
template <class T>
Result<T> Within(const Ctx& ctx, const std::string& task, std::function<Result<T>()> fn) {
  auto ch = std::make_shared<gotmux::Chan<Result<T>>>(1);
  safego::Go(task, [ch, fn = std::move(fn)] { ch->TryPut(fn()); });
  if (auto r = ch->TakeUntil(ctx.deadline, ctx.stop)) return std::move(*r);
  auto over = ctx.Over();
  return over ? *over : Err("context deadline exceeded");
}

}  // namespace

std::string chuan(std::string_view name) {
  if (name == "gom" || name == "gotmux") return "gom";
  if (name == "term" || name == "xterm") return "term";
  return "";
}

std::string flow(const Answer& a) {
  std::string f = chuan(a.Screenflow);
  return !f.empty() ? f : chuan(a.Mode);
}

std::string Answer::String() const { return flow(*this) + "(" + Source + ")"; }

Result<Answer> ParseAnswer(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err("man-hinh/me: JSON không đọc được");
  Answer a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Err("man-hinh/me: JSON không phải đối tượng");
  if (!StringField(j, "screenflow", a.Screenflow) || !StringField(j, "mode", a.Mode) ||
      !StringField(j, "source", a.Source)) {
    return Err("man-hinh/me: trường không phải chuỗi");
  }
  return a;
}

std::string RFC3339(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  std::tm tm{};
  gmtime_r(&sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<Clock::time_point> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return std::nullopt;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) ns = ns * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) ns *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t t = timegm(&tm) - offset;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t) + std::chrono::nanoseconds(ns)));
}

std::string ToJSON(const LKG& r) {
  nlohmann::ordered_json j = {{"user", r.User}, {"mode", r.Mode}, {"at", RFC3339(r.At)}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<LKG> ParseLKG(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("bản ghi không đọc được");
  LKG r;
  std::string at;
  if (!StringField(j, "user", r.User) || !StringField(j, "mode", r.Mode) || !StringField(j, "at", at)) {
    return Err("bản ghi không đọc được");
  }
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return Err("bản ghi: thời điểm không đọc được");
    r.At = *t;
  }
  return r;
}

std::optional<Error> Ctx::Over() const {
  if (stop.stop_requested()) return Err("context canceled");
  if (std::chrono::steady_clock::now() >= deadline) return Err("context deadline exceeded");
  return std::nullopt;
}

void Resolver::saveLKG(const LKG& r) {
  if (Dir.empty()) return;
  std::lock_guard lk(mu_);
  // Written whole and renamed; a failure leaves the old record.
  (void)fsx::GhiChac(Dir + "/" + kLKGFile, ToJSON(r), 0600);
}

std::optional<LKG> Resolver::loadLKG() {
  if (Dir.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto body = fsx::DocFile(Dir + "/" + kLKGFile);
  if (!body) return std::nullopt;
  auto r = ParseLKG(*body);
  if (!r) return std::nullopt;
  return *r;
}

std::pair<std::string, std::string> Resolver::Resolve(std::stop_token stop) {
  std::string env = Getenv ? Getenv("JUV_SCREENFLOW") : [] {
    const char* v = std::getenv("JUV_SCREENFLOW");
    return std::string(v ? v : "");
  }();
  env = Lower(Trim(env));
  if (env == "gom" || env == "term") return {env, "env"};

  std::string user = UserID ? UserID() : "";
  if (user.empty()) return {"gom", "chua-dang-nhap"};
  if (!Fetch) return {"gom", "fail-closed"};

  // The child context ends at the limit or with the parent; leaving
  // cancels it, and the fetch's late result is dropped.
  std::stop_source child;
  std::stop_callback follow(stop, [&child] { child.request_stop(); });
  struct CancelOnExit {
    std::stop_source& s;
    ~CancelOnExit() { s.request_stop(); }
  } cancel{child};
  Ctx ctx{std::chrono::steady_clock::now() + FetchLimit, child.get_token()};
  FetchFn fetch = Fetch;
  auto got = Within<Answer>(ctx, "manhinh/fetch", [fetch, ctx] { return fetch(ctx); });

  if (got) {
    std::string f = flow(*got);
    if (!f.empty()) {
      saveLKG(LKG{user, f, NowOrClock()});
      return {f, "server"};
    }
  } else if (got.error().is(KindNoAPI) || got.error().is(KindUnauth)) {
    return {"gom", "fail-closed"};
  }

  auto rec = loadLKG();
  if (rec && rec->User == user && !chuan(rec->Mode).empty()) {
    auto now = NowOrClock();
    if (now - rec->At <= LKGMaxAge && rec->At <= now + kLKGFuture) return {chuan(rec->Mode), "lkg"};
  }
  return {"gom", "fail-closed"};
}

Result<Answer> fetchServer(const HostDeps& deps, const Ctx& ctx) {
  std::optional<Login> login = deps.LoadToken ? deps.LoadToken() : std::nullopt;
  if (!login || login->AccessToken.empty()) return Err(KindUnauth, ErrUnauth);
  if (!deps.AppAPIWithDevice) return Err(KindNoAPI, ErrNoAPI);
  auto call = deps.AppAPIWithDevice;
  std::string token = login->AccessToken;
  auto reply = Within<CloudReply>(ctx, "manhinh/man-hinh-me",
                                  [call, token] { return call("GET", "/api/app/man-hinh/me", token); });
  if (!reply) return reply.error();
  int status = reply->Status;
  if (status == 404) return Err(KindNoAPI, ErrNoAPI);
  if (status == 401 || status == 403) return Err(KindUnauth, ErrUnauth);
  if (status >= 200 && status <= 299) return ParseAnswer(reply->Body);
  return Err(fmt::format("man-hinh/me HTTP {}", status));
}

std::shared_ptr<Resolver> NewHost(HostDeps deps) {
  auto r = std::make_shared<Resolver>();
  if (auto dir = config::Dir()) r->Dir = *dir;
  auto load = deps.LoadToken;
  r->UserID = [load]() -> std::string {
    if (!load) return "";
    auto login = load();
    if (!login || login->AccessToken.empty()) return "";
    return login->UserID;
  };
  r->Fetch = [deps](const Ctx& ctx) { return fetchServer(deps, ctx); };
  return r;
}

}  // namespace juv::manhinh
