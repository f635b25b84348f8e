// The view session of the gom flow: a session's cell screen paired with its
// terminal in the Node emulator. Through it the terminal view learns whether
// the program wants the mouse, turns wheel turns into mouse input, takes
// long frames for its packets, reads the whole text and finds prompt marks.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/result.h"
#include "internal/gotmux/screen.h"
#include "internal/xv/xv.h"

namespace juv::rodivaz {

inline constexpr const char* ErrCanXV = "Rodivaz cần xv (Node 20+)";

// Sends bytes to the program's pseudo terminal.
using Writer = std::function<Status(std::string_view)>;

struct MouseState {
  bool on = false;
  bool sgr = false;
  bool alt = false;
};

struct DoiManSub {
  std::shared_ptr<gotmux::NoticeQueue> changes;
  std::shared_ptr<gotmux::Signal> done;
  std::function<void()> cancel;
};

// Owns neither the screen nor the terminal: closing it changes nothing.
class Session {
 public:
  Session(std::shared_ptr<gotmux::Screen> scr, std::shared_ptr<xv::VT> x) : scr_(std::move(scr)), x_(std::move(x)) {}

  Result<MouseState> Chuot();
  // Wheel turns of n lines at cell (x, y), (-1, -1) for the centre.
  Status BanhXe(bool up, int lines, int x, int y, const Writer& w);
  bool Failed() const;
  void Close() {}
  Result<xv::KhungDai> ChupDai(int64_t from, int count);
  DoiManSub DoiMan();
  Result<xv::VanBanKQ> VanBanXV();

 private:
  std::shared_ptr<gotmux::Screen> scr_;
  std::shared_ptr<xv::VT> x_;
};

// One wheel event: SGR "ESC[<b;x;yM", else the 6-byte X10 form.
std::string ChuoiBanhXe(bool up, int x, int y, bool sgr);
// Indexes of the lines whose first marker "[PromptID #...]" was not seen in
// an earlier line.
std::vector<int> mocPrompt(const std::vector<std::string>& lines);

}  // namespace juv::rodivaz
