// The pre-tool hook's readers of untrusted bytes: the agents' events and
// the host channel's records never crash, and every deny answer is one line
// (for the JSON formats, one JSON object) whatever the reason holds.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/safegate/hook.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::safegate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* const agents[] = {"claude", "cursor", "antigravity", "codex"};
  const std::string agent = agents[data[0] % 4];
  const std::string s(juv::fuzz::View(data + 1, size - 1));

  auto e = ParseEvent(agent, s);
  if (!e.ok()) FUZZ_CHECK(!e.error().msg.empty(), s);
  (void)GiaiYeuCau(s);
  (void)GiaiConvThongTin(s);

  std::string out, err;
  const int code = traLoiHook(
      agent, false, s, [&](std::string_view b) { return out.append(b), true; },
      [&](std::string_view b) { return err.append(b), true; });
  FUZZ_CHECK(code == (agent == "antigravity" ? 0 : 2), s);
  FUZZ_CHECK(!err.empty() && err.find('\n') == err.size() - 1, s);
  if (!out.empty()) {
    FUZZ_CHECK(out.find('\n') == out.size() - 1, s);
    auto j = nlohmann::json::parse(out, nullptr, false);
    FUZZ_CHECK(j.is_object() && out.find_first_of("<>&") == std::string::npos, s);
  }
  return 0;
}
