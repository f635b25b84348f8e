// The screen engines a session may keep, as the session code sees them.
// The screen model implements these; a session without engines still runs,
// streams and answers queries.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::agentspawn {

// The in-process terminal emulator of the "term" flow (manHinhAo). It must
// not answer terminal queries itself: the session does, from Cursor().
class EmuScreen {
 public:
  virtual ~EmuScreen() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Resize(uint16_t cols, uint16_t rows) = 0;
  // The screen written back as escape sequences, for a new viewer.
  virtual std::string Serialize() = 0;
  // 0-based (column, row) of the cursor.
  virtual std::pair<int, int> Cursor() = 0;
  virtual bool IsAlt() = 0;
  virtual std::vector<std::string> DongViewport() = 0;
  virtual std::vector<std::string> DongLichSu(int n) = 0;
  // (bracketed paste on, application cursor keys on).
  virtual std::pair<bool, bool> CheDo() = 0;
};

// The cell screen of the "gom" flow (gotmux). Feed returns the answers to
// terminal queries, which the session writes to the program.
class CellScreen {
 public:
  virtual ~CellScreen() = default;
  virtual std::string Feed(std::string_view bytes) = 0;
  virtual void Resize(uint16_t cols, uint16_t rows) = 0;
  virtual void Finish() = 0;
  virtual bool BracketedPaste() = 0;
  virtual bool AppCursor() = 0;
};

// The session's virtual terminal in the Node emulator.
class NodeVT {
 public:
  virtual ~NodeVT() = default;
  // Captures a last frame and closes the terminal.
  virtual void Close() = 0;
};

// The Codex scroll-region filter.
class ScrollFilter {
 public:
  virtual ~ScrollFilter() = default;
  virtual std::string Feed(std::string_view bytes) = 0;
  // Whether the filter reset the scroll region since the last call; clears it.
  virtual bool TakeResetVung() = 0;
  virtual void SetRows(int rows) = 0;
};

// The engines of a new session (dungMan).
struct ManHinhPhien {
  std::string manHinh = "term";  // the flow actually used
  std::string lyDoTerm;          // why the session fell back to "term"
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<CellScreen> gscr;
  std::shared_ptr<NodeVT> xvVT;
};

namespace hook {
// Builds the engines for a flow at a size; unset = a "term" session without engines.
extern std::function<ManHinhPhien(const std::string& flow, uint16_t cols, uint16_t rows)> dungMan;
// The Codex filter for a row count; unset = none.
extern std::function<std::unique_ptr<ScrollFilter>(int rows)> MoiScrollFilter;
// Whether the in-process emulator is switched on; unset = on.
extern std::function<bool()> vtEmuBat;
}  // namespace hook

}  // namespace juv::agentspawn
