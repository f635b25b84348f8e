// The TOML checker that guards edits of an agent program's own config file:
// any text is judged without a crash, every key path it reports is seen as
// defined, and a quoted string reads back as TOML and as JSON.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/juvagent/toml.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::juvagent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(juv::fuzz::View(data, size));

  std::vector<TomlPath> paths;
  if (tomlDocHopLe(text, &paths)) {
    for (const auto& p : paths) FUZZ_CHECK(tomlDefines(paths, p.keys), text);
    (void)tomlDefines(paths, {"mcp_servers", "juv"});
  }

  auto q = tomlQuote(text);
  if (q.ok()) {
    FUZZ_CHECK(tomlDocHopLe("k = " + *q + "\n"), *q);
    auto j = nlohmann::json::parse(*q, nullptr, false);
    FUZZ_CHECK(j.is_string() && j.get<std::string>() == text, *q);
  }
  return 0;
}
