// The output pipeline, viewers, input and size over a scripted terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <random>

#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/keys.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/testpty_test.h"

namespace juv::agentspawn {
namespace {

using namespace std::chrono_literals;
using testing::Collect;
using testing::FakePty;
using testing::WaitUntil;

// The scripted terminal, the what's-new watch and the emulator switch a test sets.
class ScriptRecipes : public AgentRecipes {
 public:
  explicit ScriptRecipes(std::function<Result<std::shared_ptr<PtySession>>(const Cmd&)> open)
      : open_(std::move(open)) {}
  Result<std::shared_ptr<PtySession>> MoPTY(const Cmd& c, uint16_t, uint16_t) override { return open_(c); }
  void DongHopWhatsNew(Manager& m, Session& s, const std::string& chunk) override {
    std::function<void(Manager&, Session&, const std::string&)> fn;
    {
      std::lock_guard l(mu_);
      fn = whatsNew_;
    }
    if (fn) fn(m, s, chunk);
  }
  bool VtEmuBat() override { return emuBat_; }

  void SetWhatsNew(std::function<void(Manager&, Session&, const std::string&)> fn) {
    std::lock_guard l(mu_);
    whatsNew_ = std::move(fn);
  }
  void SetEmuBat(bool on) { emuBat_ = on; }

 private:
  std::function<Result<std::shared_ptr<PtySession>>(const Cmd&)> open_;
  std::mutex mu_;
  std::function<void(Manager&, Session&, const std::string&)> whatsNew_;
  std::atomic<bool> emuBat_{true};
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    recipes_ = std::make_shared<ScriptRecipes>([this](const Cmd& c) -> Result<std::shared_ptr<PtySession>> {
      cmds_.push_back(c);
      if (failStart_) return Err("không có pty");
      return std::shared_ptr<PtySession>(pty_);
    });
    m_ = std::make_unique<Manager>(recipes_);
  }
  void TearDown() override {
    pty_->End();
    m_.reset();
  }
  void Start(const std::string& agent = "sh") {
    ASSERT_TRUE(m_->StartCmd("1", "Thử", agent, Cmd{"/bin/sh", {"/bin/sh"}, "/", std::vector<std::string>{}}).ok());
  }
  // Output that has gone through the pipeline.
  void PushFlushed(const std::string& s) {
    uint64_t before = m_->OutBytes("1").first;
    pty_->Push(s);
    ASSERT_TRUE(WaitUntil([&] { return m_->OutBytes("1").first >= before + s.size(); }));
  }

  std::shared_ptr<FakePty> pty_ = std::make_shared<FakePty>();
  std::shared_ptr<ScriptRecipes> recipes_;
  std::unique_ptr<Manager> m_;
  std::vector<Cmd> cmds_;
  bool failStart_ = false;
};

TEST_F(Pipeline, BurstsAreCoalescedByQuietAgeAndSize) {
  // The what's-new watch sees every flushed chunk on the loop's thread: a
  // latch there holds the loop on a "go" chunk while reads pile up in its
  // queue. Viewers get a chunk before the watch sees it, so only "go" is held.
  std::mutex latchMu;
  std::condition_variable latchCv;
  bool hold = false, held = false;
  recipes_->SetWhatsNew([&](Manager&, Session&, const std::string& chunk) {
    if (chunk != "go") return;
    std::unique_lock l(latchMu);
    held = hold;
    latchCv.notify_all();
    latchCv.wait(l, [&] { return !hold; });
  });
  auto stall = [&] {
    std::lock_guard l(latchMu);
    hold = true;
    held = false;
  };
  auto release = [&] {
    std::lock_guard l(latchMu);
    hold = false;
    latchCv.notify_all();
  };
  auto waitHeld = [&] {
    std::unique_lock l(latchMu);
    return latchCv.wait_for(l, 5s, [&] { return held; });
  };

  Start();
  auto v = m_->Attach("1");
  ASSERT_TRUE(v.ok());
  Collect c(v->queue);

  // Reads that are waiting together become one chunk.
  stall();
  pty_->Push("go");
  ASSERT_TRUE(waitHeld());
  for (int i = 0; i < 10; ++i) pty_->Push(std::string(100, 'a' + i));
  ASSERT_TRUE(WaitUntil([&] { return pty_->ReaderIdle(); }));  // the reader has queued the last one
  release();
  ASSERT_TRUE(c.Has(std::string(100, 'j')));
  auto chunks = c.Chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(*chunks[1].data, [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += std::string(100, 'a' + i);
    return s;
  }());

  // Two full reads make one 64 KiB batch, flushed without waiting for quiet;
  // what follows starts the next batch.
  stall();
  pty_->Push("go");
  ASSERT_TRUE(waitHeld());
  pty_->Push(std::string(32768, 'x'));
  pty_->Push(std::string(32768, 'y'));
  pty_->Push("z");
  ASSERT_TRUE(WaitUntil([&] { return pty_->ReaderIdle(); }));
  release();
  ASSERT_TRUE(c.Has("z"));
  chunks = c.Chunks();
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[3].data->size(), 65536u);
  EXPECT_EQ(*chunks[4].data, "z");

  // Output after a pause starts a new chunk; a steady trickle every 2 ms is
  // still flushed at least every 16 ms.
  size_t n0 = c.Chunks().size();
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 200ms) {
    pty_->Push("t");
    std::this_thread::sleep_for(2ms);
  }
  pty_->Push("END");
  ASSERT_TRUE(c.Has("END"));
  EXPECT_GE(c.Chunks().size() - n0, 6u);
  recipes_->SetWhatsNew(nullptr);
}

TEST_F(Pipeline, EveryViewerGetsEveryByteExactlyOnce) {
  Start();
  std::string all;
  std::vector<std::pair<std::string, std::unique_ptr<Collect>>> viewers;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string line = "dòng " + std::to_string(i) + "\r\n";
    all += line;
    pty_->Push(line);
    if (rng() % 100 == 0) {
      auto v = m_->Attach("1");
      ASSERT_TRUE(v.ok());
      viewers.emplace_back(v->snapshot, std::make_unique<Collect>(v->queue));
    }
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_->OutBytes("1").first == all.size(); }));
  pty_->End();
  ASSERT_GT(viewers.size(), 10u);
  for (auto& [snap, c] : viewers) {
    ASSERT_TRUE(WaitUntil([&] { return c->Closed(); }));
    EXPECT_EQ(snap + c->All(), all) << "image " << snap.size() << " bytes, then the live stream";
    for (auto& ch : c->Chunks()) EXPECT_FALSE(ch.image);
  }
  EXPECT_FALSE(m_->Attach("1").ok());
  EXPECT_TRUE(Is(Status(m_->Attach("1").error()), ErrNotRunning));
}

TEST_F(Pipeline, AStalledViewerNeverSlowsTheOthersAndGetsAFreshImage) {
  Start();
  auto fast = m_->Attach("1");
  auto slow = m_->Attach("1");
  ASSERT_TRUE(fast.ok() && slow.ok());
  Collect cf(fast->queue);
  auto t0 = std::chrono::steady_clock::now();
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string s = "k" + std::to_string(i) + ";";
    all += s;
    PushFlushed(s);
  }
  ASSERT_TRUE(cf.Has("k199;"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "no wait on the stalled viewer";
  EXPECT_EQ(cf.All(), all);
  EXPECT_EQ(slow->queue->Size(), ViewerQueue::kCap);
  EXPECT_GE(m_->phien("1")->dropped.load(), 72u);

  // Still full after the wait: what it holds is dropped for a fresh image.
  std::this_thread::sleep_for(ViewerQueue::kBehindLimit + 100ms);
  PushFlushed("sau;");
  all += "sau;";
  EXPECT_EQ(slow->queue->Size(), 1u);
  Collect cs(slow->queue);
  ASSERT_TRUE(cs.Has("sau;"));
  auto chunks = cs.Chunks();
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks[0].image);
  EXPECT_EQ(*chunks[0].data, all) << "the image holds the whole screen so far";
  PushFlushed("tiep;");
  ASSERT_TRUE(cs.Has("tiep;"));
  EXPECT_FALSE(cs.Chunks().back().image);
  EXPECT_TRUE(cf.Has("sau;tiep;"));
}

TEST_F(Pipeline, AViewerThatCatchesUpIsGivenAnImageAtOnce) {
  Start();
  auto v = m_->Attach("1");
  ASSERT_TRUE(v.ok());
  std::string all;
  for (size_t i = 0; i < ViewerQueue::kCap + 5; ++i) {
    std::string s = std::to_string(i) + ",";
    all += s;
    PushFlushed(s);
  }
  // The viewer reads again: it drains what it holds, then gets the image
  // without waiting for more output.
  Collect c(v->queue);
  ASSERT_TRUE(WaitUntil([&] {
    auto ch = c.Chunks();
    return !ch.empty() && ch.back().image;
  }));
  auto ch = c.Chunks();
  EXPECT_EQ(ch.size(), ViewerQueue::kCap + 1);
  EXPECT_EQ(*ch.back().data, all);
}

// A socket that takes one chunk at a time and reports it sent when the test says so.
struct SinkSocket {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutChunk> got;
  bool withSocket = false;
  bool twoAtOnce = false;
  bool Send(const OutChunk& c) {
    std::lock_guard l(mu);
    if (withSocket) twoAtOnce = true;
    withSocket = true;
    got.push_back(c);
    cv.notify_all();
    return true;
  }
  // Reports the chunk with the socket sent; false when none came.
  bool Ack(ViewerQueue& q, std::chrono::milliseconds wait = 2s) {
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, wait, [&] { return withSocket; })) return false;
      withSocket = false;
    }
    q.Sent(true);
    return true;
  }
};

TEST_F(Pipeline, ASocketViewerGetsChunksInOrderOneAtATimeAndAnImageOnceItCaughtUp) {
  Start();
  auto v = m_->Attach("1");
  ASSERT_TRUE(v.ok());
  SinkSocket sock;
  v->queue->SetSink([&](const OutChunk& c) { return sock.Send(c); });
  // The socket sends nothing meanwhile: one chunk is with it, the queue
  // fills, the rest is missed.
  std::string all;
  std::vector<std::string> pieces;
  for (size_t i = 0; i < ViewerQueue::kCap + 5; ++i) {
    pieces.push_back(std::to_string(i) + ",");
    all += pieces.back();
    PushFlushed(pieces.back());
  }
  while (sock.Ack(*v->queue, 200ms)) {
  }
  {
    std::lock_guard l(sock.mu);
    ASSERT_EQ(sock.got.size(), ViewerQueue::kCap + 1);
    for (size_t i = 0; i < sock.got.size(); ++i) {
      EXPECT_FALSE(sock.got[i].image);
      EXPECT_EQ(*sock.got[i].data, pieces[i]) << "chunk " << i;
    }
  }
  // The viewer's wait gives it the image once all before it was sent.
  EXPECT_EQ(v->queue->Wait(10ms), ViewerQueue::Pop::kTimeout);
  ASSERT_TRUE(sock.Ack(*v->queue));
  {
    std::lock_guard l(sock.mu);
    ASSERT_EQ(sock.got.size(), ViewerQueue::kCap + 2);
    EXPECT_TRUE(sock.got.back().image);
    EXPECT_EQ(*sock.got.back().data, all);
    EXPECT_FALSE(sock.twoAtOnce) << "a second chunk went to the socket before the first was sent";
  }

  // The end waits for the last chunk to be sent.
  pty_->Push("cuối;");
  pty_->End();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(sock.mu);
    return sock.withSocket;
  }));
  EXPECT_EQ(v->queue->Wait(50ms), ViewerQueue::Pop::kTimeout);
  for (;;) {
    auto r = v->queue->Wait(10ms);
    if (r == ViewerQueue::Pop::kClosed) break;
    ASSERT_EQ(r, ViewerQueue::Pop::kTimeout);
    (void)sock.Ack(*v->queue, 10ms);
  }
  std::string tail;
  {
    std::lock_guard l(sock.mu);
    for (size_t i = ViewerQueue::kCap + 2; i < sock.got.size(); ++i) tail += *sock.got[i].data;
  }
  EXPECT_EQ(tail.find("cuối;"), 0u) << tail;
}

TEST(ViewerQueueSink, AFailedSendEndsTheWait) {
  ViewerQueue q;
  q.SetSink([](const OutChunk&) { return false; });
  auto chunk = std::make_shared<const std::string>("x");
  (void)q.Put(
      chunk, [&] { return chunk; }, Clock::now());
  EXPECT_EQ(q.Wait(1s), ViewerQueue::Pop::kFailed);
}

TEST_F(Pipeline, LastOutputReachesViewersBeforeTheyClose) {
  Start();
  auto v = m_->Attach("1");
  ASSERT_TRUE(v.ok());
  Collect c(v->queue);
  std::atomic<int> closes{0};
  m_->SetOnClose([&](const std::string&) { ++closes; });
  pty_->Push("lỗi cuối cùng");
  pty_->End(ExitStatusError(1));
  ASSERT_TRUE(WaitUntil([&] { return c.Closed(); }));
  EXPECT_NE(c.All().find("lỗi cuối cùng"), std::string::npos);
  EXPECT_NE(c.All().find("[JUV] Thử không khởi động được"), std::string::npos) << "the early-exit notice follows";
  EXPECT_LT(c.All().find("lỗi cuối cùng"), c.All().find("[JUV]"));
  EXPECT_TRUE(WaitUntil([&] { return closes == 1; }));
}

TEST_F(Pipeline, ScrollRegionAndBracketedPasteWatch) {
  Start();
  PushFlushed("\x1b[5;20r" + std::string(600 * 1024, '.'));
  auto v = m_->Attach("1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->snapshot.rfind("\x1b[5;20r", 0), 0u) << "the scroll region is sent ahead of the ring";
  EXPECT_EQ(v->snapshot.size(), 7 + kRingCap);
  EXPECT_EQ(vungCuonCuoi("a\x1b[1;2rb\x1b[3;40r\x1b[?1r"), "\x1b[3;40r");
  EXPECT_FALSE(vungCuonCuoi("\x1b[12"));

  EXPECT_FALSE(m_->CheDo("1").first);
  PushFlushed("\x1b[?20");
  PushFlushed("04h");
  EXPECT_TRUE(m_->CheDo("1").first) << "a mode switch split across two reads";
  PushFlushed("\x1b[?2004l");
  EXPECT_FALSE(m_->CheDo("1").first);
  EXPECT_EQ(m_->ScreenTail("1", 3), "04l");
  EXPECT_GT(m_->LastOutput("1").time_since_epoch().count(), 0);
  EXPECT_EQ(m_->LastOutput("khac").time_since_epoch().count(), 0);
}

TEST_F(Pipeline, QueriesAreAnsweredWithoutAScreenEngine) {
  Start();
  PushFlushed("\x1b[6n");
  ASSERT_TRUE(WaitUntil([&] { return pty_->Input() == "\x1b[1;1R"; }));
  PushFlushed("\x1b[c\x1b[5n");
  ASSERT_TRUE(WaitUntil([&] { return pty_->Input() == "\x1b[1;1R\x1b[?1;2c\x1b[0n"; }));
}

TEST_F(Pipeline, InputMarksTypingAndCallsTheInputHookOnEnter) {
  std::vector<std::string> inputs;
  m_->SetOnInput([&](const std::string& k) { inputs.push_back(k); });
  Start();
  auto s = m_->phien("1");
  EXPECT_TRUE(m_->WriteInput("1", "\x1b[A").ok());
  EXPECT_FALSE(s->daTiemPrompt);
  EXPECT_TRUE(inputs.empty());
  EXPECT_TRUE(m_->WriteInput("1", "x").ok());
  EXPECT_TRUE(s->daTiemPrompt);
  EXPECT_TRUE(inputs.empty()) << "no carriage return, no hook";
  EXPECT_TRUE(m_->WriteInput("1", "a\rb\r").ok());
  EXPECT_EQ(inputs, std::vector<std::string>{"1"}) << "once per call";
  EXPECT_TRUE(Is(m_->WriteInput("2", "x"), ErrNotRunning));

  EXPECT_TRUE(m_->SendKeyName("1", "C-c").ok());
  EXPECT_EQ(m_->SendKeyName("1", "F5").error().message(), "phím không cho phép: F5");
  PushFlushed("\x1b[?2004h");
  EXPECT_TRUE(m_->PasteText("1", "a\r\nb\nc\x1b[201~d").ok());
  EXPECT_EQ(pty_->Writes().back(), "\x1b[200~a\rb\rcd\x1b[201~");
  PushFlushed("\x1b[?2004l");
  EXPECT_TRUE(m_->PasteText("1", "e\nf").ok());
  EXPECT_EQ(pty_->Writes().back(), "e\rf");
  EXPECT_TRUE(m_->PasteText("1", "").ok());
  EXPECT_TRUE(Is(m_->PasteText("2", "x"), ErrNotRunning));
}

TEST_F(Pipeline, LongPromptsGoInSegmentsAndOneEnterWhenTaken) {
  Start();
  // The program echoes Enter, so the screen changes at the first press.
  pty_->onWrite = [this](const std::string& w) {
    if (w == "\r") pty_->Push("\r\n> ");
  };
  std::string prompt(1200, 'p');
  ASSERT_TRUE(m_->SendPrompt("1", prompt).ok());
  auto w = pty_->Writes();
  ASSERT_EQ(w.size(), 3u) << "typed before the call returns";
  EXPECT_EQ(w[0].size(), 500u);
  EXPECT_EQ(w[1].size(), 500u);
  EXPECT_EQ(w[2].size(), 200u);
  auto t = pty_->WriteTimes();
  EXPECT_GE(t[1] - t[0], 45ms);
  EXPECT_GE(t[2] - t[1], 45ms);
  ASSERT_TRUE(WaitUntil([&] { return pty_->Writes().size() == 4; }, 4s));
  EXPECT_EQ(pty_->Writes()[3], "\r");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(pty_->Writes().size(), 4u) << "taken at the first Enter: no second press";
}

TEST_F(Pipeline, CodexStopsPressingOnceItWorks) {
  Start("codex");
  pty_->onWrite = [this](const std::string& w) {
    if (w == "\r") pty_->Push("• Working (esc to interrupt)");
  };
  ASSERT_TRUE(m_->SendPromptAgent("1", "", "sửa lỗi").ok());
  EXPECT_EQ(pty_->Writes()[0], "sửa lỗi") << "Codex gets the text without a paste wrap";
  ASSERT_TRUE(WaitUntil([&] { return pty_->Writes().size() == 2; }, 3s));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(pty_->Writes().size(), 2u);
  EXPECT_TRUE(dangChay("\x1b[2m Esc to Interrupt \x1b[0m"));
  EXPECT_FALSE(dangChay("idle"));
}

TEST_F(Pipeline, ResizeKeepsTheOutputInStepWithTheSize) {
  // With the serialised screen switched off, viewers replay the raw ring.
  recipes_->SetEmuBat(false);
  Start();
  PushFlushed("cu");
  EXPECT_EQ(m_->Size("1"), (std::pair<uint16_t, uint16_t>{120, 40}));
  ASSERT_TRUE(m_->ResizeTu("1", "thu", 120, 30).ok());
  EXPECT_EQ(m_->ScreenTail("1", 10), "cu") << "a height change keeps the ring";
  ASSERT_TRUE(m_->Resize("1", 100, 30).ok());
  EXPECT_EQ(m_->ScreenTail("1", 10), "") << "output written for another width is not replayed";
  EXPECT_EQ(m_->Size("1"), (std::pair<uint16_t, uint16_t>{100, 30}));
  EXPECT_EQ(pty_->Sizes(), (std::vector<std::pair<uint16_t, uint16_t>>{{120, 30}, {100, 30}}));
  EXPECT_TRUE(Is(m_->Resize("9", 1, 1), ErrNotRunning));
  m_->epVeLai(m_->phien("1"), 10ms, "thu");
  EXPECT_EQ(pty_->Sizes().back(), (std::pair<uint16_t, uint16_t>{100, 30}));
  EXPECT_EQ(pty_->Sizes()[2], (std::pair<uint16_t, uint16_t>{99, 30}));
  EXPECT_EQ(m_->Size("1"), (std::pair<uint16_t, uint16_t>{100, 30}));
}

TEST_F(Pipeline, AColumnChangeKeepsTheRingWhenViewersGetTheEmulatorsImage) {
  Start();
  PushFlushed("cu");
  ASSERT_TRUE(m_->Resize("1", 100, 30).ok());
  EXPECT_EQ(m_->ScreenTail("1", 10), "cu");
  EXPECT_NE(m_->SnapshotSerialize("1").find("cu"), std::string::npos);
  recipes_->SetEmuBat(false);
  EXPECT_EQ(m_->SnapshotSerialize("1"), "") << "switched off: no serialised image";
}

TEST_F(Pipeline, AStartThePtyRefusesIsRecordedAndLeavesNothingBehind) {
  // Held by the callback: the session started below ends in the tear-down,
  // after this body, and reports its quick exit here too.
  auto failsHeld = std::make_shared<std::vector<SpawnFailure>>();
  m_->SetOnSpawnFail([failsHeld](const SpawnFailure& f) { failsHeld->push_back(f); });
  const std::vector<SpawnFailure>& fails = *failsHeld;
  failStart_ = true;
  Status st = m_->StartCmd("1", "Thử", "sh", Cmd{"/bin/sh", {"/bin/sh", "-x"}, "/", std::vector<std::string>{}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "không mở được terminal: không có pty");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Err, st.error().message());
  EXPECT_EQ(fails[0].Args, (std::vector<std::string>{"/bin/sh", "-x"}));
  ASSERT_TRUE(m_->LastFailure());
  auto pass = EnvValue(*cmds_.back().Env, "JUV_CONV_KEY");
  ASSERT_TRUE(pass);
  EXPECT_EQ(m_->Giay().ConvTheoGiay(*pass), "") << "the pass of a start that failed is revoked";
  failStart_ = false;
  EXPECT_TRUE(m_->StartCmd("1", "Thử", "sh", Cmd{"/bin/sh", {"/bin/sh"}, "/", std::nullopt}).ok())
      << "the key did not stay in starting";
  EXPECT_TRUE(Is(m_->StartCmd("1", "Thử", "sh", Cmd{"/bin/sh", {"/bin/sh"}, "/", std::nullopt}), ErrAlreadyRunning));
  // Without its own list a command keeps the host's environment.
  EXPECT_TRUE(EnvValue(*cmds_.back().Env, "HOME").has_value() || !getenv("HOME"));
}

}  // namespace
}  // namespace juv::agentspawn
