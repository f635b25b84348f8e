// The terminal footer line: one line of text the makers' cloud may place at
// the bottom of a conversation's terminal view. It is fetched per
// conversation, turned from HTML, Markdown or terminal text into terminal
// text, drawn by the shared terminal emulator into one centred row of cells,
// cached per width, and laid over the last row of the snapshots that views
// send. JUV_CHAN=0 switches the whole feature off.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/gotmux/chan.h"
#include "internal/gotmux/packet.h"

namespace juv::auth {
class CloudCore;
}

namespace juv::server {

// The cached footer of one conversation.
struct chanEntry {
  std::string text;  // terminal text after conversion; empty: no footer
  int cols = 0;      // width the cells were built for
  gotmux::Row cells;
  bool daDung = false;  // cells are valid for text and cols
  std::chrono::steady_clock::time_point hetHan{};
  bool dangLay = false;
  std::shared_ptr<gotmux::Signal> doi = std::make_shared<gotmux::Signal>();
};

// One answer of the cloud: the body, the HTTP status, and an error when no
// answer was had.
struct ChanTraLoi {
  std::string body;
  int status = 0;
  std::optional<std::string> err;
};

class chanDem {
 public:
  using Fetch = std::function<ChanTraLoi(const std::string& id)>;
  // Renders a terminal text into one row (dungChan by default).
  using Render = std::function<std::optional<gotmux::Row>(const std::string& text, int cols)>;
  using Clock = std::chrono::steady_clock;

  explicit chanDem(Fetch fetch, Render render = {}, std::function<Clock::time_point()> now = {});
  ~chanDem();  // waits for fetches under way
  chanDem(const chanDem&) = delete;
  chanDem& operator=(const chanDem&) = delete;

  // Starts a background fetch when the text has expired and none runs.
  void KichLay(const std::string& id);
  // The current change signal (fired when the text changes); null when the
  // feature is off, so a wait on it never ends.
  std::shared_ptr<gotmux::Signal> Doi(const std::string& id);
  // The footer row for that width; nothing without text or a row.
  std::optional<gotmux::Row> cot(const std::string& id, int cols);
  // The snapshot with the footer row in place of its last row.
  gotmux::Snapshot deChan(const std::string& id, const gotmux::Snapshot& s);

  // Test view of an entry.
  std::optional<chanEntry> xem(const std::string& id);
  // Waits until no fetch runs (tests).
  void choXong();

 private:
  chanEntry& entryLocked(const std::string& id);
  void kichLocked(const std::string& id, chanEntry& e);
  void lay(const std::string& id);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  Fetch fetch_;
  Render render_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::map<std::string, chanEntry> m_;
};

// The host's store: GET /api/app/ui/chan-man-hinh?conv=<id> through cloud,
// which must outlive it.
std::unique_ptr<chanDem> chanMHCloud(auth::CloudCore& cloud);

// JUV_CHAN is "0".
bool chanTat();

// Conversion of a fetched text by its format ("ansi", "html", "md", else detected).
std::string chanDich(const std::string& text, const std::string& format);
std::string chanMD(const std::string& md);
std::string chanHTML(const std::string& html);
// "f00" → "255;0;0"; "112233" → "17;34;51".
std::string chanRGB(const std::string& hex);
// Renders a footer text into one centred row through the shared emulator.
std::pair<gotmux::Row, bool> dungChan(const std::string& text, int cols);
// The text dungChan hands to the emulator: written-out escapes made real,
// then only colours, attributes and safe links kept.
std::string chanLoc(const std::string& text);
// Centres the captured row (blank ends dropped) within cols.
gotmux::Row chanCanGiua(const gotmux::Row& captured, int cols);

}  // namespace juv::server
