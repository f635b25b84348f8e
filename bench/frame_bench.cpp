// Cost of the frame view against the raw output pump, measured in the same
// run: chatty output (short coloured lines, 100 MiB by default) goes into a
// terminal of the Node emulator in batches; the raw pump encodes every batch
// as an output packet, the frame pump runs beside the writer (a frame 30 ms
// after each change, only the changed lines). The emulator parses the output in both runs (a
// "gom" session feeds it either way), so the ratio is the frame view's own
// cost. CPU time of this process and of the Node process together.
//   frame_bench [MiB]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/agentspawn/wsmessage.h"
#include "internal/manhinh/phien.h"
#include "internal/rodivaz/rodivaz.h"
#include "internal/server/features/terminal/rodivaz_view.h"
#include "internal/xv/xv.h"

using namespace juv;

namespace {

constexpr size_t kBatch = 64 * 1024;  // what the coalescing loop hands over at once

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// utime + stime of another process, from /proc.
double ProcCpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stol(f);
    if (i == 15) st = std::stol(f);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Chatty(size_t n) {
  std::string out;
  out.reserve(n + 128);
  for (long i = 0; out.size() < n; ++i) {
    out += "\x1b[32m" + std::to_string(i) + "\x1b[0m token stream line with \x1b[1msome\x1b[0m words " +
           std::to_string(i * 7 % 1000) + "\r\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 100;
  if (mib <= 0) mib = 1;
  // Node has a few seconds to greet; a machine busy with other work can miss
  // that once, so only a start that fails again counts.
  auto bo = manhinh::moXV();
  for (int lai = 0; !bo && lai < 2; ++lai) bo = manhinh::moXV();
  if (!bo) {
    std::fprintf(stderr, "frame_bench: no Node emulator: %s\n", bo.loi.msg.c_str());
    return 1;
  }
  const std::string data = Chatty(static_cast<size_t>(mib) * 1024 * 1024);
  const int pid = bo.bo->Pid();

  // One run over a fresh terminal: the batches go through the cell screen
  // into the emulator; the raw pump encodes each as an output packet, the
  // frame pump runs beside the writer as it does beside a connection.
  auto run = [&](bool frames, size_t* sent, int64_t* packets, double* node) {
    auto vt = bo.bo->NewVT(120, 40);
    auto scr = gotmux::Screen::NewScreenVT(vt, 120, 40);
    auto sess = std::make_shared<rodivaz::Session>(scr, vt);
    server::khungKenh kx;
    std::stop_source stop;
    std::thread pump;
    const double n0 = ProcCpu(pid);
    const double c0 = SelfCpu() + n0;
    // The pump counts on its own thread while this one waits for its last packet.
    std::atomic<size_t> pumpSent{0};
    std::atomic<int64_t> pumpPackets{0};
    if (frames) {
      pump = std::thread([&] {
        server::rodivazKhungPump(stop.get_token(), nullptr, "bench", sess, nullptr, kx, [&](const std::string& pkt) {
          pumpSent += pkt.size();
          ++pumpPackets;
        });
      });
    }
    for (size_t i = 0; i < data.size(); i += kBatch) {
      std::string_view b = std::string_view(data).substr(i, kBatch);
      scr->Write(b);
      if (!frames) {
        *sent += agentspawn::EncodeOutput(b).value_or("").size();
        ++*packets;
      }
      (void)vt->ChupDai(0, 0);  // keeps the writer in step with the emulator in both runs
    }
    if (frames) {
      // The last change reaches the browser too.
      const int64_t before = pumpPackets.load();
      for (int i = 0; i < 100 && pumpPackets.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.request_stop();
      pump.join();
      *sent = pumpSent.load();
      *packets = pumpPackets.load();
    }
    const double n1 = ProcCpu(pid);
    const double c1 = SelfCpu() + n1;
    *node = n1 - n0;
    scr->Finish();
    vt->Close();
    return c1 - c0;
  };
  size_t rawBytes = 0, frameBytes = 0;
  int64_t rawN = 0, frameN = 0;
  double rawNode = 0, frameNode = 0;
  const double raw = run(false, &rawBytes, &rawN, &rawNode);
  const double frame = run(true, &frameBytes, &frameN, &frameNode);
  std::printf(
      "%ld MiB chatty output: raw pump %.2f s CPU (%lld packets, %zu bytes), frame pump %.2f s CPU (%lld "
      "packets, %zu bytes)\n",
      mib, raw, static_cast<long long>(rawN), rawBytes, frame, static_cast<long long>(frameN), frameBytes);
  std::printf("of which the Node process: raw %.2f s, frame %.2f s\n", rawNode, frameNode);
  std::printf("ratio frame/raw %.2f (aim: at most 2)\n", raw > 0 ? frame / raw : 0.0);
  xv::DongHet();
  return 0;
}
