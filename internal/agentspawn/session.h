// One running agent program and everything the session code keeps for it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "internal/agentspawn/command.h"
#include "internal/agentspawn/emufeed.h"
#include "internal/agentspawn/ptysession.h"
#include "internal/agentspawn/queue.h"
#include "internal/agentspawn/records.h"
#include "internal/agentspawn/screen.h"

namespace juv::rodivaz {
class Session;
}

namespace juv::agentspawn {

inline constexpr size_t kRingCap = 524288;  // the output ring and screenRaw
inline constexpr size_t kDuoiMax = 8192;    // the agent tail grows past this...
inline constexpr size_t kDuoiGiu = 4096;    // ...then keeps its last 4096 bytes
inline constexpr uint16_t kColsDau = 120;
inline constexpr uint16_t kRowsDau = 40;

struct Session {
  std::mutex mu;       // ring, scroll region, tail, raw ring, engines, end record, viewers' order
  std::mutex writeMu;  // every write into the terminal

  std::string id;
  std::string name;
  std::string agentID;
  bool laPi = false;
  bool ao = false;  // a WebAssembly agent's virtual terminal
  std::shared_ptr<PtySession> ptmx;
  Cmd cmd;
  std::atomic<bool> closed{false};
  std::chrono::system_clock::time_point startedAt;
  Clock::time_point startedMono;

  // Output ring: the last kRingCap bytes of `screen` count (it is trimmed in
  // steps so that a flush does not move half a megabyte every time).
  std::string screen;
  std::string vungCuon;
  std::string duoiAgent;
  std::string screenRaw;
  int64_t rawN = 0;

  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> outSeq{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> lastOut{0};  // Unix ns of the last read
  std::mutex listenMu;
  std::map<uint64_t, std::shared_ptr<ViewerQueue>> listeners;
  bool listenDong = false;  // the viewers were closed: a late Attach gets a closed queue

  std::atomic<uint32_t> cols{kColsDau};
  std::atomic<uint32_t> rows{kRowsDau};
  std::atomic<bool> coDoiTuRing{false};

  std::string manHinh = "term";
  std::string lyDoTerm;
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<EmuFeed> napEmu;  // emu's own feed, once the output loop runs
  bool napDong = false;             // the output loop ended: emu is fed directly
  std::shared_ptr<CellScreen> gscr;
  std::shared_ptr<NodeVT> xvVT;
  std::shared_ptr<rodivaz::Session> rodivaz;  // the frame view's session, under mu
  std::shared_ptr<gotmux::Signal> doiMan;     // fired when the engine changes (fall-back)
  std::atomic<bool> daRoi{false};
  std::unique_ptr<ScrollFilter> scrollFilter;

  std::mutex docMu;  // guards manh and manhDong
  std::shared_ptr<ChunkQueue> manh;
  bool manhDong = false;

  std::atomic<bool> daTiemPrompt{false};
  std::atomic<bool> bp2004{false};
  Signal bpThay;
  std::once_flag bpThayOn;
  std::string bpDuoi;  // reader only

  // Held by a Claude prompt in the "gom" flow from its first segment until its
  // Enter task ends, which may be another thread.
  std::binary_semaphore tiemMu{1};

  std::shared_ptr<SessionEnd> end;  // under mu
  std::shared_ptr<Signal> khoe;     // stops the healthy timer

  std::string queryTail;  // carry-over of the query answers (loop only)
  Signal docXong;         // the reader reached the end of the stream
  Signal loopXong;        // the coalescing loop flushed its last batch

  std::string_view Ring() const {
    std::string_view s(screen);
    return s.size() > kRingCap ? s.substr(s.size() - kRingCap) : s;
  }
};

}  // namespace juv::agentspawn
