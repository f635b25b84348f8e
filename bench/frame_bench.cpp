// Cost of the frame view against the raw output pump, measured in the same
// run: chatty output (short coloured lines, 100 MiB by default) goes into a
// terminal of the Node emulator in batches; the raw pump encodes every batch
// as an output packet, the frame pump takes the live frame after every batch
// and builds its packet. The emulator parses the output in both runs (a
// "gom" session feeds it either way), so the ratio is the frame view's own
// cost. CPU time of this process and of the Node process together.
//   frame_bench [MiB]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/agentspawn/wsmessage.h"
#include "internal/manhinh/phien.h"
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
  auto bo = manhinh::moXV();
  if (!bo) {
    std::fprintf(stderr, "frame_bench: no Node emulator: %s\n", bo.loi.msg.c_str());
    return 1;
  }
  const std::string data = Chatty(static_cast<size_t>(mib) * 1024 * 1024);
  const int pid = bo.bo->Pid();

  auto run = [&](bool frames, size_t* sent) {
    auto vt = bo.bo->NewVT(120, 40);
    server::khungKenh kx;
    server::khungPump p;
    p.g = [vt](int64_t from, int count) { return vt->ChupDai(from, count); };
    p.ghi = [sent](const std::string& pkt) { *sent += pkt.size(); };
    p.kx = &kx;
    const double c0 = SelfCpu() + ProcCpu(pid);
    for (size_t i = 0; i < data.size(); i += kBatch) {
      std::string_view b = std::string_view(data).substr(i, kBatch);
      vt->Write(b);
      if (frames) {
        p.song();
      } else {
        *sent += agentspawn::EncodeOutput(b).value_or("").size();
        (void)vt->ChupKhung();  // the cell view reads the screen after each batch too
      }
    }
    (void)vt->ChupDai(0, 0);  // everything parsed
    const double c1 = SelfCpu() + ProcCpu(pid);
    vt->Close();
    return c1 - c0;
  };
  size_t rawBytes = 0, frameBytes = 0;
  const double raw = run(false, &rawBytes);
  const double frame = run(true, &frameBytes);
  std::printf("%ld MiB chatty output: raw pump %.2f s CPU (%zu bytes sent), frame pump %.2f s CPU (%zu bytes sent)\n",
              mib, raw, rawBytes, frame, frameBytes);
  std::printf("ratio frame/raw %.2f (aim: at most 2)\n", raw > 0 ? frame / raw : 0.0);
  xv::DongHet();
  return 0;
}
