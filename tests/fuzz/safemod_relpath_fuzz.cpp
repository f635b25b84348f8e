// Relative path names of safe mode: the normal form is NFC, has no empty,
// "." or ".." component, and normalising it again changes nothing.
#include <string>

#include "internal/safegate/grammar.h"
#include "internal/safegate/unicode.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::safegate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fold = data[0] & 1;
  const std::string rel(juv::fuzz::View(data + 1, size - 1));
  auto r = ChuanHoaRel(rel, fold);
  if (!r.ok()) return 0;
  const std::string& out = *r;
  auto nfc = NFC(out);
  FUZZ_CHECK(nfc && *nfc == out, rel + " -> " + out);
  size_t start = 0;
  for (;;) {
    size_t end = out.find('/', start);
    std::string comp = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    FUZZ_CHECK(!comp.empty() && comp != "." && comp != "..", rel + " -> " + out);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto again = ChuanHoaRel(out, fold);
  FUZZ_CHECK(again.ok() && *again == out, rel + " -> " + out + " -> " + (again.ok() ? *again : again.error().msg));
  return 0;
}
