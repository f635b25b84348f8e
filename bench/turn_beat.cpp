// Cost of the screen decider's beat over 50 running sessions of real ptys,
// each against a reference measured in the same run:
//  (a) a beat where no screen changed, against 50 plain DoiSeq reads;
//  (b) a beat where every screen changed, against 50 screen fetches (the
//      cell screen's text, or the emulator's rows where there is none).
// Each figure is the median of its rounds: on a loaded machine a round that
// lost the processor says nothing about the beat.
// Usage: turn_beat [rounds] (default 200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentspawn/manager.h"
#include "internal/safego/manual_clock.h"
#include "internal/server/core/services.h"
#include "internal/server/features/turnstate/turnstate.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 50;

// The services' sessions, all of them Claude Code chats.
struct ClaudeProbe final : server::SessionProbe {
  explicit ClaudeProbe(server::Services& s) : real(server::sessionProbeOf(s)) {}
  std::unique_ptr<server::SessionProbe> real;
  std::vector<std::string> runningKeys() override { return real->runningKeys(); }
  std::optional<uint64_t> outBytes(const std::string& k) override { return real->outBytes(k); }
  bool hasScreen(const std::string& k) override { return real->hasScreen(k); }
  std::optional<std::string> agentOf(int64_t) override { return "claude"; }
  uint64_t doiSeq(const std::string& k) override { return real->doiSeq(k); }
  // As the host reads it: the screen kind and the counter in one look.
  std::optional<uint64_t> doiSeqCoMan(const std::string& k) override { return real->doiSeqCoMan(k); }
  std::optional<ManChu> chuMan(const std::string& k) override { return real->chuMan(k); }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Clock::duration Median(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  server::Services s;
  s.agentParts.spawn = std::make_unique<agentspawn::Manager>();
  agentspawn::Manager& m = *s.agentParts.spawn;
  // An idle Claude Code screen, then every typed byte echoes onto its prompt line.
  const std::string screen =
      "printf '> hi\\r\\n\\342\\227\\217 xong\\r\\n\\r\\n"
      "\\342\\224\\200\\342\\224\\200\\342\\224\\200\\342\\224\\200\\342\\224\\200\\342\\224\\200\\342\\224\\200"
      "\\342\\224\\200\\342\\224\\200\\342\\224\\200\\r\\n\\342\\235\\257 '; exec cat";
  std::vector<std::string> keys;
  for (int i = 1; i <= kSessions; ++i) {
    const std::string key = std::to_string(i);
    if (!m.StartCmd(key, "bench", "claude", agentspawn::BuildCmd("/bin/sh", {"-c", screen}, "/tmp")).ok()) {
      std::fprintf(stderr, "turn_beat: the session %s did not start\n", key.c_str());
      return 1;
    }
    keys.push_back(key);
  }
  ClaudeProbe probe(s);
  safego::ManualClock clock;
  clock.Advance(1000s);
  server::TurnSeams seams;
  seams.probe = &probe;
  server::Turnstate t(s, seams, server::TurnTiming{&clock, 1200ms});
  server::ManDecider& d = *t.decider();
  auto settled = [&] {
    for (const auto& k : keys)
      if (m.OutBytes(k).first == 0) return false;
    return true;
  };
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  if (!probe.hasScreen(keys[0]) || !probe.chuMan(keys[0])) {
    std::fprintf(stderr, "turn_beat: the sessions keep no screen\n");
    return 1;
  }
  // The first beat reads every screen once.
  clock.Advance(1s);
  d.manMotVong();

  // (a) nothing changed.
  std::vector<Clock::duration> beats, seqs;
  volatile uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    clock.Advance(400ms);
    auto t0 = Clock::now();
    d.manMotVong();
    auto t1 = Clock::now();
    for (const auto& k : keys) sink = sink + m.DoiSeq(k);
    auto t2 = Clock::now();
    beats.push_back(t1 - t0);
    seqs.push_back(t2 - t1);
  }
  const auto beat = Median(beats), seq = Median(seqs);
  std::printf("(a) unchanged screens: beat of %d sessions %.4f ms, %d DoiSeq reads %.4f ms, ratio beat/DoiSeq %.2f\n",
              kSessions, Ms(beat), kSessions, Ms(seq), Ms(beat) / Ms(seq));

  // (b) every screen changed since the last beat.
  auto typeAll = [&] {
    std::vector<uint64_t> before;
    for (const auto& k : keys) before.push_back(m.DoiSeq(k));
    for (const auto& k : keys) (void)m.WriteInput(k, "x");
    for (int w = 0; w < 500; ++w) {
      bool all = true;
      for (size_t i = 0; i < keys.size(); ++i) all = all && m.DoiSeq(keys[i]) != before[i];
      if (all) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  const int changedRounds = std::max(1, rounds / 4);
  std::vector<Clock::duration> beatsC, fetches;
  size_t bytes = 0;
  for (int r = 0; r < changedRounds; ++r) {
    if (!typeAll()) {
      std::fprintf(stderr, "turn_beat: the screens did not change\n");
      return 1;
    }
    clock.Advance(1s);
    auto t0 = Clock::now();
    d.manMotVong();
    beatsC.push_back(Clock::now() - t0);
    if (!typeAll()) return 1;
    auto t1 = Clock::now();
    for (const auto& k : keys)
      if (auto c = probe.chuMan(k)) bytes += c->text.size();
    fetches.push_back(Clock::now() - t1);
  }
  const auto beatC = Median(beatsC), fetch = Median(fetches);
  std::printf("(b) changed screens: beat of %d sessions %.4f ms, %d screen fetches %.4f ms, ratio beat/fetch %.2f\n",
              kSessions, Ms(beatC), kSessions, Ms(fetch), Ms(beatC) / Ms(fetch));
  (void)sink;
  (void)bytes;
  t.stop();
  m.Shutdown();
  return 0;
}
