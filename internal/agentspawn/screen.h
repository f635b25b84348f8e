// The screen engines a session may keep: the in-process emulator of the
// "term" flow, the cell screen of the "gom" flow and its terminal in the Node
// emulator. A session without engines still runs, streams and answers queries.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "internal/gotmux/screen.h"
#include "internal/manhinh/man_hinh_ao.h"
#include "internal/xv/xv.h"

namespace juv::agentspawn {

// The emulator does not answer terminal queries: the session does, from its cursor.
using EmuScreen = manhinh::ManHinhAo;
// Feed returns the answers to terminal queries, which the session writes to the program.
using CellScreen = gotmux::Screen;
using NodeVT = xv::VT;

// The Codex scroll-region filter.
class ScrollFilter {
 public:
  virtual ~ScrollFilter() = default;
  virtual std::string Feed(std::string_view bytes) = 0;
  // Whether the filter reset the scroll region since the last call; clears it.
  virtual bool TakeResetVung() = 0;
  virtual void SetRows(int rows) = 0;
};

}  // namespace juv::agentspawn
