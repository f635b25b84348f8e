// What reaches an agent program's keyboard from a caller: key names and text
// items (one per line), and pasted text. A paste can never end early, so
// pasted text cannot type keys of its own.
#include <string>

#include "internal/agentspawn/keys.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::agentspawn;

namespace {

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = juv::fuzz::View(data, size);
  const bool appCursor = size > 0 && (data[0] & 1);

  auto items = juv::fuzz::Lines(in);
  auto bytes = DichPhim(items, appCursor);
  if (bytes.ok()) FUZZ_CHECK(bytes->size() == items.size(), in);
  for (const auto& it : items) (void)KeyBytes(it, appCursor);

  const std::string clean = BoDauKetDan(std::string(in));
  FUZZ_CHECK(clean.find(kPasteEnd) == std::string::npos, in);
  const std::string pasted = TextBytes(in, false, true);
  FUZZ_CHECK(Count(pasted, kPasteEnd) == 1 && pasted.ends_with(kPasteEnd), in);
  FUZZ_CHECK(TextBytes(in, true, false) == in, in);
  const std::string typed = TextBytes(in, false, false);
  FUZZ_CHECK(typed.find('\n') == std::string::npos, in);
  return 0;
}
