// The in-process terminal emulator against libvterm's own screen layer fed
// the same bytes in the same writes (the emulator's cells, scroll-back and
// mode tracking sit on libvterm's parser, so that screen is its reference),
// for kinds of output an agent prints: plain lines (also without CR), coloured lines, wide
// characters, and a full-screen program redrawing. Every figure is a ratio
// measured in the same run.
// Usage: emu_bench [MB=32] [rounds=3] [cols=120] [rows=40] [emu|screen: only that one, for a profile]
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/manhinh/man_hinh_ao.h"

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Numbered(long long i) {
  char num[32];
  std::snprintf(num, sizeof num, "%010lld ", i);
  return num;
}

// About bytes of one kind of output.
std::string Output(const std::string& kind, size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (long long i = 0; out.size() < bytes; ++i) {
    if (kind == "plain") {
      out += Numbered(i) + std::string(68, 'x') + "\r\n";
    } else if (kind == "raw") {  // a terminal without output processing: no CR, so lines wrap anywhere
      out += Numbered(i) + std::string(68, 'x') + "\n";
    } else if (kind == "colour") {
      out += "\x1b[32m" + Numbered(i) + "\x1b[0m ok \x1b[1;31merror\x1b[0m: " + std::string(40, 'y') + "\r\n";
    } else if (kind == "wide") {
      out += Numbered(i) + "ti\xe1\xba\xbfng Vi\xe1\xbb\x87t \xe4\xb8\xad\xe6\x96\x87 " + std::string(40, 'z') + "\r\n";
    } else {  // a full-screen program: cursor moves and short coloured runs
      out += "\x1b[" + std::to_string(i % 40 + 1) + ";1H\x1b[2K\x1b[7m" + Numbered(i) + "\x1b[0m status " +
             std::string(30, '-');
    }
  }
  return out;
}

double RunEmu(const std::string& data, size_t chunk, int cols, int rows) {
  auto m = juv::manhinh::ManHinhAo::Moi(cols, rows);
  auto t0 = Clock::now();
  for (size_t i = 0; i < data.size(); i += chunk) m->Write(std::string_view(data).substr(i, chunk));
  double s = Secs(Clock::now() - t0);
  if (m->VanBan().empty()) std::abort();
  return s;
}

int Push(int, const VTermScreenCell*, void*) { return 1; }

double RunScreen(const std::string& data, size_t chunk, int cols, int rows) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* scr = vterm_obtain_screen(vt);
  static const VTermScreenCallbacks cb = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &Push, nullptr};
  vterm_screen_set_callbacks(scr, &cb, nullptr);
  vterm_screen_enable_altscreen(scr, 1);
  vterm_screen_reset(scr, 1);
  auto t0 = Clock::now();
  for (size_t i = 0; i < data.size(); i += chunk) {
    size_t n = std::min(chunk, data.size() - i);
    vterm_input_write(vt, data.data() + i, n);
  }
  double s = Secs(Clock::now() - t0);
  vterm_free(vt);
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int cols = argc > 3 ? std::max(2, std::atoi(argv[3])) : 120;
  const int rows = argc > 4 ? std::max(2, std::atoi(argv[4])) : 40;
  const std::string only = argc > 5 ? argv[5] : "";
  double la[3] = {0, 0, 0};
  getloadavg(la, 3);
  std::printf("emu_bench %d %d %d %d: load %.1f\n", mb, rounds, cols, rows, la[0]);
  for (const std::string kind : {"plain", "raw", "colour", "wide", "redraw"}) {
    const std::string data = Output(kind, static_cast<size_t>(mb) << 20);
    std::vector<double> emu, scr;
    for (int r = 0; r < rounds; ++r) {
      emu.push_back(only == "screen" ? 1 : RunEmu(data, 65536, cols, rows));
      scr.push_back(only == "emu" ? 1 : RunScreen(data, 65536, cols, rows));
    }
    const double e = Median(emu), s = Median(scr);
    std::printf("  %-7s emulator %.1f MB/s, libvterm's screen %.1f MB/s, ratio emulator/screen %.2f\n", kind.c_str(),
                data.size() / e / 1e6, data.size() / s / 1e6, s / e);
  }
  return 0;
}
