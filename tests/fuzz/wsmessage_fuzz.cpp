// The terminal WebSocket's JSON message: whatever decodes encodes again and
// decodes to the same message; base64 of the data survives a round trip.
#include <string>

#include "internal/agentspawn/wsmessage.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::agentspawn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = juv::fuzz::View(data, size);

  auto back = Base64Decode(Base64Encode(in));
  FUZZ_CHECK(back.ok() && *back == in, in);
  (void)Base64Decode(in);

  auto m = DecodeWSMessage(in);
  if (!m.ok()) return 0;
  auto e1 = EncodeWSMessage(*m);
  FUZZ_CHECK(e1.ok(), in);
  auto m2 = DecodeWSMessage(*e1);
  FUZZ_CHECK(m2.ok(), *e1);
  auto e2 = EncodeWSMessage(*m2);
  FUZZ_CHECK(e2.ok() && *e2 == *e1, *e1);
  return 0;
}
