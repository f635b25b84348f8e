// The safemod command grammar over untrusted command text: it never crashes,
// the two tokenizers agree on every accepted command, and every word of an
// accepted command passes the word rules.
#include <string>

#include "internal/safegate/grammar.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::safegate;

namespace {
const std::string kJuv = "/opt/juv/bin/juv";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte's low bit puts the real prefix in front, so the fuzzer
  // spends its time in the verbs rather than on the first two words.
  std::string rest(juv::fuzz::View(data + 1, size - 1));
  const std::string s = (data[0] & 1) ? kJuv + " safemod " + rest : rest;

  auto split = TachLenh(s);
  if (split.ok()) {
    auto don = tachDon(s);
    auto posix = tachPosix(s);
    FUZZ_CHECK(don.ok() && posix.ok() && *don == *split && *posix == *split, s);
  }
  auto r = PhanTichLenh(s, kJuv);
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().msg.empty(), s);
    return 0;
  }
  FUZZ_CHECK(split.ok(), s);
  const auto& w = *split;
  FUZZ_CHECK(w.size() >= 3 && w[0] == kJuv && w[1] == "safemod", s);
  const bool save = r->Loai == "mem" && r->Mem == "save";
  for (size_t i = 0; i < w.size(); ++i) {
    // mem save's two texts are held to the character rule, not the word cap.
    if (save && i >= 5) {
      FUZZ_CHECK(kiemKyTuLenh(w[i], false).ok(), s);
    } else {
      FUZZ_CHECK(KiemToken(w[i]).ok(), s);
    }
  }
  // The word list parses to the same command.
  auto again = phanTichToks(w, kJuv);
  FUZZ_CHECK(again.ok() && again->Loai == r->Loai && again->Rel == r->Rel && again->Args == r->Args, s);
  return 0;
}
