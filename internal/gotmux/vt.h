// The virtual terminal behind a cell screen: whatever keeps the cells
// (the Node emulator's terminals) offers these operations.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gotmux/packet.h"

namespace juv::gotmux {

struct CursorPos {
  int x = 0;
  int y = 0;
  bool hidden = false;
};

struct RangeAbs {
  Lines lines;
  std::vector<bool> wrap;
  int rel = 0;    // relative number of the first line returned
  int total = 0;  // scroll-back lines at the time
  int64_t base = 0;
};

struct RangeState {
  Lines lines;
  std::vector<bool> wrap;
  int total = 0;
  int64_t base = 0;
};

// History reads follow RangeBounds; n < 0 means to the end.
class VT {
 public:
  virtual ~VT() = default;
  virtual bool Alt() = 0;
  virtual bool AppCursor() = 0;
  virtual bool BracketedPaste() = 0;
  virtual bool ChuaChu(std::string_view needle) = 0;
  virtual void Close() = 0;
  virtual CursorPos Cursor() = 0;
  virtual Lines History() = 0;
  // (scroll-back count, absolute number of relative line 0)
  virtual std::pair<int, int64_t> HistoryBase() = 0;
  virtual int HistoryLen() = 0;
  virtual Lines HistoryRange(int from, int n) = 0;
  virtual RangeAbs HistoryRangeAbs(int64_t absFrom, int n) = 0;
  virtual RangeState HistoryRangeState(int from, int n) = 0;
  virtual std::pair<Lines, std::vector<bool>> HistoryRangeWrap(int from, int n) = 0;
  // Only 777 is supported.
  virtual void OnOSC(int number, std::function<void(std::string)> cb) = 0;
  virtual void Resize(int cols, int rows) = 0;
  virtual std::pair<int, int> Size() = 0;  // (cols, rows)
  virtual std::string VanBan() = 0;
  virtual Lines View() = 0;
  virtual std::vector<bool> ViewWrap() = 0;
  virtual void Write(std::string_view bytes) = 0;
};

// Optional capabilities, found with dynamic_cast.

// Told when the content was replaced without a Write (a replay).
class VTDatBao {
 public:
  virtual ~VTDatBao() = default;
  virtual void DatBao(std::function<void()> cb) = 0;
};

// Shows host-made bytes, first cancelling an escape sequence the program's
// output left unfinished.
class VTWriteHost {
 public:
  virtual ~VTWriteHost() = default;
  virtual bool WriteHost(std::string_view bytes) = 0;
};

// A complete snapshot in one request.
class VTSnap {
 public:
  virtual ~VTSnap() = default;
  virtual Snapshot Snap() = 0;
};

}  // namespace juv::gotmux
