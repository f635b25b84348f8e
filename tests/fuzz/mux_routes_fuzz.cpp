// The route multiplexer over the host's real route table: any method and
// target either reaches a registered pattern, a redirect to a clean path
// that lands without another redirect, or a plain refusal.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/httpd/mux.h"
#include "internal/httpd/recorder.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::httpd;

namespace {

// Every pattern of the host's route table (generated from its source).
const char* const kPatterns[] = {
#include "route_patterns.inc"
};

struct Routes {
  Mux mux;
  std::set<std::string> patterns;
  Routes() {
    for (const char* pattern : kPatterns) {
      std::string p = pattern;
      patterns.insert(p);
      mux.Handle(p, [](ResponseWriter& w, Request&) { w.WriteHeader(299); });
    }
  }
};

const Routes& routes() {
  static const auto* r = new Routes();
  return *r;
}

// As the transport hands a request over; a target it cannot parse gets 400
// there and never reaches the multiplexer.
std::optional<Recorder> Serve(const std::string& method, const std::string& target, Request* out) {
  Request r;
  r.method = method;
  r.host = "127.0.0.1:8765";
  if (!SetRequestTarget(r, target)) return std::nullopt;
  Recorder w;
  routes().mux.Serve(w, r);
  if (out) *out = std::move(r);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = juv::fuzz::Fields(juv::fuzz::View(data, size), 2);
  const std::string& method = f[0];
  const std::string& target = f[1];
  Request r;
  auto served = Serve(method, target, &r);
  if (!served) return 0;
  const Recorder& w = *served;
  if (w.code() == 299) {
    FUZZ_CHECK(routes().patterns.count(r.Pattern()) == 1, r.Pattern());
  } else if (w.code() == 301) {
    std::string loc = w.sent().Get("Location");
    FUZZ_CHECK(!loc.empty() && loc[0] == '/', loc);
    // A path that starts "//" or "/\" names another host to a browser.
    FUZZ_CHECK(loc.size() < 2 || (loc[1] != '/' && loc[1] != '\\'), target + " -> " + loc);
    auto again = Serve(method, loc, nullptr);
    FUZZ_CHECK(again, target + " -> " + loc);
    FUZZ_CHECK(again->code() != 301, target + " -> " + loc + " -> " + again->sent().Get("Location"));
  }
  return 0;
}
