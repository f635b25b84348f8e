// The frame protocol of the emulator process, read from its standard output
// (a memory file here) through a small buffer: every frame read encodes back
// to the bytes it came from. Frames whose payload holds lines are turned into
// the gom packets the viewers receive: a full packet, a change packet against
// the first window, and a window cut under a ceiling, each valid JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/xv/goi.h"
#include "platform/child.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::xv;

namespace {

std::optional<KhungDai> WindowOf(const Frame& fr) {
  auto j = nlohmann::json::parse(fr.payload, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  KhungDai k;
  k.The = std::to_string(fr.sid);
  k.Lines = juv::gotmux::LinesFromJSON(j);
  k.Rows = static_cast<int>(k.Lines.size() % 50) + 1;
  k.Cols = static_cast<int>(fr.kind % 200) + 1;
  k.Dau = fr.sid % 1000;
  k.Goc = 0;
  k.Song = k.Dau + static_cast<int64_t>(k.Lines.size()) - std::min<int64_t>(k.Rows, k.Lines.size());
  k.Alt = fr.kind & 1;
  k.CY = static_cast<int>(fr.sid % 60);
  k.Wrap.assign(k.Lines.size(), (fr.kind & 2) != 0);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cap = data[0] % 64;  // a small buffer makes the reader move and grow it
  const std::string_view in = juv::fuzz::View(data + 1, size - 1);
  // The reader makes room for a frame's declared length before reading it;
  // a length far past the input only costs time here.
  for (size_t at = 0; at + 4 <= in.size();) {
    uint32_t len = GetU32(in.substr(at, 4));
    if (len > (1u << 20) && len > in.size() - at) return 0;
    if (len < 5) break;
    at += 4 + static_cast<size_t>(len);
  }
  int fd = memfd_create("xv-frames", 0);
  if (fd < 0) return 0;
  if (!in.empty() && write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  FrameReader reader(juv::platform::Child::Adopt(-1, -1, fd, -1), cap);

  size_t consumed = 0;
  ChuKy seen;
  for (;;) {
    auto fr = reader.Next();
    if (!fr.ok()) break;
    std::string again = EncodeFrame(fr->kind, fr->sid, fr->payload);
    FUZZ_CHECK(in.substr(consumed, again.size()) == again, in);
    consumed += again.size();
    auto k = WindowOf(*fr);
    if (!k) continue;
    FUZZ_CHECK(nlohmann::json::accept(ToJSON(GoiDay(*k, false).goi)), fr->payload);
    auto s = SinhGoi(seen, *k);
    if (s.goi) FUZZ_CHECK(nlohmann::json::accept(ToJSON(*s.goi)), fr->payload);
    seen = s.chuKy;
    (void)CatVua(*k, static_cast<long>(fr->payload.size() / 2) + 16, fr->sid & 1);
  }
  return 0;
}
