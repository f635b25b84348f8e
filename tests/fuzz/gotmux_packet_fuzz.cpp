// The cell packets a viewer receives, rebuilt from the JSON the emulator
// script sends (first line), and the terminal queries the host answers
// itself in a program's output (the rest): packets stay valid JSON under
// any cells and limit, and queries are answered the same however the
// output is split into reads.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/gotmux/packet.h"
#include "internal/gotmux/queries.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::gotmux;

namespace {

void CheckJSON(const std::string& packet, std::string_view in) { FUZZ_CHECK(nlohmann::json::accept(packet), in); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = juv::fuzz::View(data, size);
  auto f = juv::fuzz::Fields(in, 2);

  auto j = nlohmann::json::parse(f[0], nullptr, false);
  if (!j.is_discarded()) {
    Lines lines = j.is_object() ? LinesFromJSON(j.value("lines", nlohmann::json())) : LinesFromJSON(j);
    Snapshot s;
    s.Proto = Proto;
    s.Cols = DefCols;
    s.Rows = static_cast<int>(lines.size());
    s.CY = s.Rows > 0 ? s.Rows - 1 : 0;
    s.Cells = lines;
    s.Wrap.assign(lines.size(), false);
    CheckJSON(ToJSON(s), in);
    CheckJSON(ToJSON(s.Trimmed()), in);
    for (const auto& row : lines) {
      (void)RowText(row);
      CheckJSON(ToJSON(PackRow(row)), in);
      FUZZ_CHECK(TrimRow(TrimRow(row)) == TrimRow(row), in);
    }
    const long limit = static_cast<long>(f[1].size() % 4096) + 64;
    auto fit = FitSnapshotJSON(s, limit);
    CheckJSON(fit.Packet, in);
    HistoryChunk h;
    h.Proto = Proto;
    h.Cols = DefCols;
    h.Total = static_cast<int>(lines.size());
    h.Lines = lines;
    auto fh = FitHistoryJSON(h, limit);
    CheckJSON(fh.Packet, in);
    auto [a, b] = RangeBounds(static_cast<int64_t>(f[1].size()) - 100, static_cast<int>(lines.size()) - 2,
                              static_cast<int>(f[0].size()));
    FUZZ_CHECK(0 <= a && a <= b, in);
  }

  // The same output in one read and in reads of a few bytes.
  std::string tail;
  const std::string whole = AnswerQueries(f[1], tail, 4, 9);
  const size_t step = f[1].empty() ? 1 : static_cast<unsigned char>(f[1][0]) % 9 + 1;
  std::string split;
  tail.clear();
  for (size_t at = 0; at < f[1].size(); at += step) {
    split += AnswerQueries(std::string_view(f[1]).substr(at, step), tail, 4, 9);
  }
  FUZZ_CHECK(split == whole, f[1]);
  return 0;
}
