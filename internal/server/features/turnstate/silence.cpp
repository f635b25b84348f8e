// The output-silence rule: every 1.2 s the host looks at each running
// session's output byte count and turns silence into idle for the chats that
// neither the screen decider owns nor the banner hold keeps. Chats whose
// agent reports turns by hook go idle after a long silence only; the others
// go busy on new output and idle at fixed silence steps.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/features/turnstate/turnstate.h"

namespace juv::server {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kImBac[] = {seconds(3), seconds(8), seconds(18)};
// Agents with hooks: idle after this much silence, or the longer one while
// a start hook holds the turn open.
constexpr seconds kHookImToiDa(60);
constexpr seconds kStartImToiDa(600);

// The inspection event of one chat's tick: the quiet time, the step reached
// and the threshold of the next one (the last again once all are passed).
void guiNhip(EventsHub& ev, int64_t conv, std::chrono::steady_clock::duration im, int bac, int64_t promptID) {
  constexpr int kSoBac = static_cast<int>(std::size(kImBac));
  const auto nguong = kImBac[bac < kSoBac ? bac : 0];
  const long long giay = std::chrono::duration_cast<seconds>(im).count();
  ev.send(nlohmann::ordered_json{{"type", "qa:nhip"},
                                 {"conv", std::to_string(conv)},
                                 {"im_giay", giay < 0 ? 0 : giay},
                                 {"sap_boc", bac > 0},
                                 {"prompt_id", promptID},
                                 {"nguong", nguong.count()},
                                 {"bac", bac},
                                 {"so_bac", kSoBac}});
}

}  // namespace

int qaBacDat(std::chrono::steady_clock::duration quiet) {
  int n = 0;
  for (auto b : kImBac)
    if (quiet >= b) ++n;
  return n;
}

void Turnstate::qaChayDo() {
  if (!qaBat() || doImChay_.exchange(true)) return;
  if (man_)
    tasks_.Go("hookstop/nhịp-màn", [this](std::stop_token st) {
      man_->manChayDo(st, [this](std::stop_token t, std::chrono::milliseconds d) { return tasks_.Sleep(t, d); });
    });
  tasks_.Go("qa/dò-im", [this](std::stop_token st) { vongDoIm(st); });
}

void Turnstate::vongDoIm(std::stop_token st) {
  // Ticks keep their schedule, so two ticks are one period apart exactly
  // (the banner hold compares gaps with the period); a tick that falls behind
  // is dropped, not run late.
  safego::Clock& clock = *timing_.clock;
  const auto period = timing_.tick;
  auto next = clock.Now();
  for (;;) {
    next += period;
    auto now = clock.Now();
    if (now > next + period) next += ((now - next) / period) * period;
    if (next > now && !tasks_.Sleep(st, std::chrono::ceil<milliseconds>(next - now))) return;
    if (st.stop_requested()) return;
    qaMotNhip(next);
  }
}

void Turnstate::qaMotNhip(std::chrono::steady_clock::time_point now) {
  std::unique_lock one(imMu_);
  std::set<int64_t> seen;
  // Whether the developer account looks, read once a tick (it reads the
  // login); its events go out after the tick, so a full hub holds no prompt.
  std::optional<bool> soi;
  struct Nhip {
    int64_t conv;
    std::chrono::steady_clock::duration im;
    int bac;
  };
  std::vector<Nhip> nhip;
  for (const std::string& key : probe_->runningKeys()) {
    auto id = soNguyen64(key);
    if (!id || *id <= 0) continue;
    const int64_t conv = *id;
    // Read before the byte count: a close after it is seen by every write below.
    const uint64_t gen = theHe(conv);
    auto bytes = probe_->outBytes(key);
    if (!bytes) continue;
    seen.insert(conv);
    const bool chuMan = seams_.decider->manChuQuyen(conv);

    bool noiLai = false, bocNgay = false;
    auto [it, moi] = im_.try_emplace(conv);
    ImTT& r = it->second;
    if (moi) {
      // First sight: the count so far is the baseline, not a change.
      r.bytes = *bytes;
      r.doiLuc = now;
    } else {
      if (r.manTruoc && !chuMan) r.bac = 0;
      if (*bytes != r.bytes) {
        noiLai = true;
        r.bytes = *bytes;
        r.doiLuc = now;
        r.bac = 0;
      } else if (int dat = qaBacDat(now - r.doiLuc); dat > r.bac) {
        r.bac = dat;
        bocNgay = true;
      }
    }
    r.manTruoc = chuMan;
    const auto im = now - r.doiLuc;
    const int bac = r.bac;

    if (!soi) soi = s_.events && affixDuocSoi();
    if (*soi) nhip.push_back({conv, im, bac});
    if (bannerBatDau(conv, gen)) s_.broadcastPtySync();
    if (!chuMan && !bannerNhipLuc(conv, noiLai, now)) {
      const bool hook = convCoHook(conv);
      std::optional<bool> v;
      if (hook) {
        if (im >= (convStartDangMo(conv) ? kStartImToiDa : kHookImToiDa)) v = true;
      } else if (noiLai) {
        v = false;
      } else if (bocNgay) {
        v = true;
      }
      // Logged only when the verdict changes the flag: a long-silent chat would
      // repeat it at every tick.
      if (v && *v != convIsIdle(conv)) {
        manLog(conv, fmt::format("luật cũ ⇒ idle={} (hook={} bocNgay={} noiLai={} im={} bac={})", *v, hook, bocNgay,
                                 noiLai, thoiLuong(std::chrono::duration_cast<milliseconds>(im)), bac));
        datNgung(conv, *v, gen, NoiGoi::here());
      }
    }
    if (bocNgay && !(chuMan && seams_.decider->manManDangChay(conv)))
      seams_.answers->qaBocVi(conv, "im-" + std::to_string(bac), r.bytes);
  }
  // A session that ended is probed no more; a new one starts from its own baseline.
  std::erase_if(im_, [&](const auto& e) { return !seen.count(e.first); });
  one.unlock();
  for (const Nhip& n : nhip) guiNhip(*s_.events, n.conv, n.im, n.bac, seams_.answers->qaPromptTheoDoi(n.conv));
}

void Turnstate::promptMoi(int64_t conv) {
  std::lock_guard one(imMu_);
  auto it = im_.find(conv);
  if (it == im_.end()) return;
  it->second.doiLuc = timing_.clock->Now();
  it->second.bac = 0;
}

void Turnstate::qaDatNgung(int64_t conv, bool idle, NoiGoi at) { datNgung(conv, idle, std::nullopt, at); }

void Turnstate::datNgung(int64_t conv, bool idle, std::optional<uint64_t> gen, NoiGoi at) {
  {
    std::lock_guard l(mu_);
    auto it = idle_.find(conv);
    const bool dang = it != idle_.end() && it->second;
    if (dang == idle) return;
    if (gen && gen_[conv] != *gen) return;
    idle_[conv] = idle;
    idleDaGhi();
  }
  manLog(conv,
         fmt::format("qaDatNgung({}) từ {}:{}", idle, std::filesystem::path(at.file).filename().string(), at.line));
  s_.broadcastPtySync();
  if (!idle || convCoHook(conv)) return;
  reportAgentChatStatus(conv, "free", "juv_pty_check");
  seams_.followers->qoxDoiNopSauStop(conv);
  if (seams_.followers->present()) {
    TurnFollowers* f = seams_.followers;
    tasks_.Go("harness-chat-nhac", [f, conv] { f->harnessChatSauStop(conv); });
  }
}

}  // namespace juv::server
