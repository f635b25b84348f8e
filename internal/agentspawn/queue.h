// The bounded queues and one-shot signals between a session's tasks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace juv::agentspawn {

using Clock = std::chrono::steady_clock;

// Closed once; any number of waiters.
class Signal {
 public:
  void Close();
  bool Closed();
  // True when closed before the timeout.
  bool Wait(std::chrono::milliseconds timeout);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A record from the reader to the coalescing loop: output bytes, or a size
// marker (co set) whose done signal the loop closes once applied. Output
// bytes carry the moment they were read: a batch's quiet counts from there,
// not from when the loop got round to them.
struct manhMau {
  std::string b;
  std::optional<std::pair<uint16_t, uint16_t>> co;
  std::shared_ptr<Signal> xong;
  Clock::time_point doc{};
};

// The chunk queue: Put waits while full; nothing is accepted once closed.
class ChunkQueue {
 public:
  static constexpr size_t kCap = 64;
  enum class Pop { kItem, kTimeout, kClosed };
  // False when the queue is closed.
  bool Put(manhMau m);
  Pop Take(manhMau& out, std::optional<Clock::time_point> deadline);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<manhMau> q_;
  bool closed_ = false;
};

// One piece of output for a viewer. Bytes are shared between viewers and
// never changed. An image replaces whatever the viewer shows: the viewer fell
// behind and was given the screen afresh.
struct OutChunk {
  std::shared_ptr<const std::string> data;
  bool image = false;
};

// The queue of one viewer (capacity 128 chunks). The session puts without
// ever waiting; a viewer whose queue is full falls behind: it misses output
// until it is given a fresh image, as soon as it has room again or, when it
// stays full for kBehindLimit, by dropping what it holds.
class ViewerQueue {
 public:
  static constexpr size_t kCap = 128;
  static constexpr std::chrono::milliseconds kBehindLimit{3000};
  enum class Pop { kChunk, kTimeout, kClosed, kFailed };

  // The consumer side: waits up to timeout for the next chunk.
  Pop Next(OutChunk& out, std::chrono::milliseconds timeout);

  // The other consumer: a socket that takes messages without waiting. From
  // here on every chunk is handed to send as it comes (on the session's own
  // thread, under this queue's lock, so send must not block or call back),
  // one at a time: the next goes when the socket calls Sent for the last.
  // send returns false when the socket is closed. Queued chunks go first.
  void SetSink(std::function<bool(const OutChunk&)> send);
  void Sent(bool ok);
  // With a sink: waits up to timeout; kClosed once closed and all handed
  // over was sent, kFailed once a send failed. Gives a behind viewer its
  // image when all before it was sent, as Next does.
  Pop Wait(std::chrono::milliseconds timeout);
  bool Closed();
  size_t Size();

  // The session side, under the session lock.
  struct PutResult {
    bool queued = false;   // the chunk (or an image in its place) went in
    uint64_t dropped = 0;  // chunks this viewer missed in this put
  };
  PutResult Put(const std::shared_ptr<const std::string>& chunk,
                const std::function<std::shared_ptr<const std::string>()>& image, Clock::time_point now);
  // Gives a behind viewer its image when it has room (session lock held).
  bool CatchUp(const std::function<std::shared_ptr<const std::string>()>& image);
  void Close();
  // Run by Next (without the queue lock) when the queue ran empty while behind.
  void SetCatchUp(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OutChunk> q_;
  bool closed_ = false;
  bool behind_ = false;
  Clock::time_point behindSince_{};
  std::function<void()> catchUp_;
  std::function<bool(const OutChunk&)> sink_;
  bool sending_ = false;  // a chunk is with the sink
  bool failed_ = false;
  // With the lock held: hands the next queued chunk to an idle sink.
  void handOverLocked();
};

}  // namespace juv::agentspawn
