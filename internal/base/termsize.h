// The largest terminal the host runs. Every screen engine holds a cell per
// column and row (libvterm allocates a 65535-square screen as ~150 GB), so a
// size from a browser, a peer or a stored record is clamped to this before
// any engine or pseudo terminal sees it.
#pragma once
#include <cstdint>

namespace juv {

inline constexpr uint16_t kMaxTermCols = 1000;
inline constexpr uint16_t kMaxTermRows = 500;

// The size within the limit; 0 and anything below stay as they are, so
// "no size" keeps its meaning for callers that test for it.
constexpr int ClampTermCols(int cols) { return cols > kMaxTermCols ? kMaxTermCols : cols; }
constexpr int ClampTermRows(int rows) { return rows > kMaxTermRows ? kMaxTermRows : rows; }

}  // namespace juv
