// The screen packet format that cell viewers receive: cells, visible-screen
// snapshots and scroll-back chunks, their compact JSON (keys in a fixed
// order, empty members left out), trimming, run-length packing, and fitting
// a packet under a byte limit by dropping detail before rows.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::gotmux {

constexpr int Proto = 1;
constexpr size_t MaxCellsPacketBytes = 524288;  // 512 KiB
constexpr int MaxHistoryChunk = 500;
constexpr int OSCKeppo = 777;
constexpr int DefCols = 120;
constexpr int DefRows = 40;
constexpr int HistoryCap = 5000;

enum : uint16_t {
  AttrBold = 1,
  AttrFaint = 2,
  AttrItalic = 4,
  AttrBlink = 8,
  AttrRapid = 16,
  AttrReverse = 32,
  AttrConceal = 64,
  AttrStrike = 128,
  AttrUnderline = 256,
};

// One terminal column, or a run of equal columns after packing.
struct Cell {
  Cell() = default;
  Cell(std::string t, uint8_t w = 0, std::string fg = {}, std::string bg = {}, uint16_t a = 0, std::string l = {},
       int r = 0)
      : T(std::move(t)), W(w), Fg(std::move(fg)), Bg(std::move(bg)), A(a), L(std::move(l)), R(r) {}

  std::string T;   // characters; empty for an empty cell
  uint8_t W = 0;   // 2 for a wide character
  std::string Fg;  // "" default, "rrggbb", or "i<index>"
  std::string Bg;
  uint16_t A = 0;  // Attr* bits
  std::string L;   // OSC 8 link target
  int R = 0;       // run length after packing; 0 for a single column

  int Width() const { return W == 2 ? 2 : 1; }
  bool Blank() const { return T.empty() && Fg.empty() && Bg.empty() && L.empty() && A == 0 && W != 2; }
  bool operator==(const Cell&) const = default;
};

using Row = std::vector<Cell>;
using Lines = std::vector<Row>;

struct Snapshot {
  int Proto = 0;
  uint64_t Seq = 0;
  int Cols = 0;
  int Rows = 0;
  int CX = 0;
  int CY = 0;
  bool Hidden = false;
  bool Alt = false;
  int Hist = 0;
  int64_t HBase = 0;
  bool Dead = false;
  bool Degraded = false;
  Lines Cells;
  std::vector<bool> Wrap;
  bool Osc8Ok = false;

  // Every row without its trailing blank cells, packed except the cursor row.
  Snapshot Trimmed() const;
  bool operator==(const Snapshot&) const = default;
};

struct HistoryChunk {
  int Proto = 0;
  uint64_t Seq = 0;
  int Cols = 0;
  int From = 0;
  int Total = 0;
  int64_t HBase = 0;
  bool Degraded = false;
  gotmux::Lines Lines;
  std::vector<bool> Wrap;

  HistoryChunk Trimmed() const;
  bool operator==(const HistoryChunk&) const = default;
};

// Compact JSON in the packet key order.
std::string ToJSON(const Cell& c);
std::string ToJSON(const Row& r);
std::string ToJSON(const Snapshot& s);
std::string ToJSON(const HistoryChunk& h);
// Appends a JSON string literal (invalid UTF-8 becomes U+FFFD).
void AppendJSONString(std::string& out, std::string_view s);
// Appends a JSON list of true and false.
void AppendBools(std::string& out, const std::vector<bool>& v);

// Cells from their JSON objects; missing keys are empty, a row that is null
// or no list is an empty row.
Cell CellFromJSON(const nlohmann::json& j);
Row RowFromJSON(const nlohmann::json& j);
Lines LinesFromJSON(const nlohmann::json& j);

// The cells' texts joined (an empty text counts as one space), trailing
// spaces removed.
std::string RowText(const Row& row);
// Runs of neighbouring cells of one style folded into one cell with R.
Row PackRow(const Row& row);
// The row without its trailing blank cells.
Row TrimRow(const Row& row);

struct FitCellsResult {
  Snapshot Snap;
  std::string Packet;
  std::string Bac;  // last degradation step: "", "l", "mau" or "chi_chu"
};
struct FitHistoryResult {
  HistoryChunk Chunk;
  std::string Packet;
  int NGui = 0;
  int NXin = 0;
  bool Lowered = false;
  std::string Bac;
};

// maxBytes of 0 or less means MaxCellsPacketBytes.
FitCellsResult FitSnapshotJSON(const Snapshot& s, long maxBytes);
FitHistoryResult FitHistoryJSON(const HistoryChunk& h, long maxBytes);

// The range rule of the history reads: a start below 0 shortens a
// non-negative n and starts at 0; a start beyond count moves to count; the
// end is count for n < 0, else min(count, start + n). Returns [start, end).
std::pair<int, int> RangeBounds(int64_t from, int n, int count);

}  // namespace juv::gotmux
