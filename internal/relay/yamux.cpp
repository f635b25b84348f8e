#include "internal/relay/yamux.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace juv::relay::yamux {

namespace {

// Largest data frame we send; the peer's credit caps it further.
constexpr size_t kMaxDataFrame = 256 * 1024;
constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocol = 1;

// The session whose transport is delivering a message on this thread: what
// it sends from there is queued, never waited for.
thread_local const void* tDelivering = nullptr;

void put32(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v >> 24));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

std::string encodeHeader(const Header& h) {
  std::string b;
  b.reserve(kHeaderSize);
  b.push_back(static_cast<char>(h.version));
  b.push_back(static_cast<char>(h.type));
  b.push_back(static_cast<char>(h.flags >> 8));
  b.push_back(static_cast<char>(h.flags));
  put32(b, h.stream);
  put32(b, h.length);
  return b;
}

Header decodeHeader(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  Header h;
  h.version = p[0];
  h.type = static_cast<Type>(p[1]);
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.stream = get32(p + 4);
  h.length = get32(p + 8);
  return h;
}

// --- Stream ---------------------------------------------------------------------

Stream::Stream(std::weak_ptr<Session> s, uint32_t id, uint32_t window)
    : s_(std::move(s)), id_(id), maxWindow_(window), recvWindow_(kInitialWindow) {}

size_t Stream::Read(char* out, size_t n) {
  size_t got = 0;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return bufPos_ < buf_.size() || remoteFin_ || localFin_ || reset_; });
    if (bufPos_ >= buf_.size() || localFin_ || reset_) return 0;
    got = std::min(n, buf_.size() - bufPos_);
    std::memcpy(out, buf_.data() + bufPos_, got);
    bufPos_ += got;
    if (bufPos_ == buf_.size()) {
      buf_.clear();
      bufPos_ = 0;
    }
  }
  sendUpdate(0);
  return got;
}

// Credit goes back once half the window has been read (or with the first
// answer to a stream the peer opened), as the protocol's reference does.
void Stream::sendUpdate(uint16_t flags) {
  uint32_t delta = 0;
  {
    std::lock_guard lk(mu_);
    if (needAck_) {
      flags |= kACK;
      needAck_ = false;
    }
    const uint32_t buffered = static_cast<uint32_t>(buf_.size() - bufPos_);
    delta = (maxWindow_ - buffered) - recvWindow_;
    if (delta < maxWindow_ / 2 && flags == 0) return;
    recvWindow_ += delta;
  }
  if (auto s = s_.lock()) s->sendSoon(Header{0, Type::kWindowUpdate, flags, id_, delta});
}

Status Stream::Write(std::string_view b) {
  auto s = s_.lock();
  if (!s) return Err("stream closed");
  if (s->postFrames_) return writeFramed(*s, b);
  while (!b.empty()) {
    size_t n = 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return sendWindow_ > 0 || reset_ || localFin_; });
      if (reset_ || localFin_) return Err("stream closed");
      n = std::min({b.size(), size_t(sendWindow_), kMaxDataFrame});
      sendWindow_ -= static_cast<uint32_t>(n);
    }
    uint16_t flags = 0;
    {
      std::lock_guard lk(mu_);
      if (needAck_) {
        flags = kACK;
        needAck_ = false;
      }
    }
    Status st = s->send(Header{0, Type::kData, flags, id_, static_cast<uint32_t>(n)}, b.substr(0, n));
    if (!st.ok()) return st;
    b.remove_prefix(n);
  }
  return Status::Ok();
}

// The caller's bytes are framed straight from b, by this thread first and
// then by the transport's as credit comes back; this thread wakes when the
// last frame has been written.
Status Stream::writeFramed(Session& s, std::string_view b) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !writing_; });
  if (reset_ || localFin_) return Err("stream closed");
  writing_ = true;
  pending_ = b;
  writeErr_.clear();
  pumpLocked(s);
  cv_.wait(lk, [&] { return inFlight_ == 0 && (pending_.empty() || reset_ || localFin_ || !writeErr_.empty()); });
  writing_ = false;
  const bool whole = pending_.empty() && writeErr_.empty();
  const std::string err = writeErr_.empty() ? "stream closed" : writeErr_;
  pending_ = {};
  lk.unlock();
  cv_.notify_all();
  if (!whole) return Err(err);
  return Status::Ok();
}

void Stream::pumpLocked(Session& s) {
  while (writing_ && !pending_.empty() && sendWindow_ > 0 && !reset_ && !localFin_ && writeErr_.empty()) {
    const size_t n = std::min({pending_.size(), size_t(sendWindow_), kMaxDataFrame});
    sendWindow_ -= static_cast<uint32_t>(n);
    uint16_t flags = 0;
    if (needAck_) {
      flags = kACK;
      needAck_ = false;
    }
    const std::string_view body = pending_.substr(0, n);
    pending_.remove_prefix(n);
    ++inFlight_;
    // The writer holds the session while it waits for this frame.
    Session* sp = &s;
    s.duct_->PostFrame(encodeHeader(Header{0, Type::kData, flags, id_, static_cast<uint32_t>(n)}), body,
                       [this, sp](Status st) {
                         {
                           std::lock_guard lk(mu_);
                           --inFlight_;
                           if (!st.ok() && writeErr_.empty()) writeErr_ = st.error().msg;
                         }
                         cv_.notify_all();
                         if (!st.ok()) sp->fail("write: " + st.error().msg);
                       });
  }
}

void Stream::Close() {
  bool both = false;
  {
    std::lock_guard lk(mu_);
    if (localFin_ || reset_) return;
    localFin_ = true;
    both = remoteFin_;
  }
  cv_.notify_all();
  auto s = s_.lock();
  if (!s) return;
  uint16_t flags = kFIN;
  {
    std::lock_guard lk(mu_);
    if (needAck_) flags |= kACK, needAck_ = false;
  }
  (void)s->send(Header{0, Type::kWindowUpdate, flags, id_, 0});
  if (both) {
    s->dropStream(id_);
  } else {
    std::lock_guard lk(s->mu_);
    s->closing_[id_] = std::chrono::steady_clock::now() + s->cfg_.streamCloseTimeout;
    s->cv_.notify_all();
  }
}

void Stream::Reset() {
  {
    std::lock_guard lk(mu_);
    if (reset_) return;
    reset_ = true;
  }
  cv_.notify_all();
  if (auto s = s_.lock()) {
    (void)s->send(Header{0, Type::kWindowUpdate, kRST, id_, 0});
    s->dropStream(id_);
  }
}

bool Stream::receive(std::string_view data, uint16_t flags, std::string* owner) {
  {
    // The credit is taken in the same step as the data is kept: a reader
    // returning credit in between would count the data as read.
    std::lock_guard lk(mu_);
    if (data.size() > recvWindow_) return false;
    recvWindow_ -= static_cast<uint32_t>(data.size());
    if (flags & kACK) acked_ = true;
    if (!data.empty() && !localFin_ && !reset_) {
      if (bufPos_ == buf_.size() && owner) {
        // Nothing unread: the received message becomes the buffer, the
        // frame header before the data left in place.
        const size_t off = owner->size() - data.size();
        buf_ = std::move(*owner);
        owner->clear();
        bufPos_ = off;
      } else {
        if (bufPos_ > 0 && bufPos_ == buf_.size()) buf_.clear(), bufPos_ = 0;
        buf_ += data;
      }
    }
    if (flags & kFIN) remoteFin_ = true;
    if (flags & kRST) reset_ = true;
  }
  cv_.notify_all();
  return true;
}

void Stream::windowUpdate(uint32_t delta, uint16_t flags, Session& s) {
  {
    std::lock_guard lk(mu_);
    sendWindow_ += delta;
    pumpLocked(s);
  }
  (void)receive({}, flags);
}

void Stream::sessionEnded() {
  {
    std::lock_guard lk(mu_);
    reset_ = true;
  }
  cv_.notify_all();
}

// --- Session --------------------------------------------------------------------

Session::Session(std::unique_ptr<Duct> d, Config c, bool client)
    : duct_(std::move(d)), cfg_(c), client_(client), nextID_(client ? 1 : 2) {}

std::shared_ptr<Session> Session::Server(std::unique_ptr<Duct> d, Config c) {
  auto s = std::make_shared<Session>(std::move(d), c, false);
  s->start();
  return s;
}

std::shared_ptr<Session> Session::Client(std::unique_ptr<Duct> d, Config c) {
  auto s = std::make_shared<Session>(std::move(d), c, true);
  s->start();
  return s;
}

void Session::start() {
  postFrames_ = duct_->CanPostFrames();
  // The destructor stops the delivery before any member goes.
  const bool delivered = duct_->Deliver([this](Result<std::string> m) {
    tDelivering = this;
    if (!m.ok())
      fail(m.error().msg);
    else if (!inFailed_)
      inFailed_ = !feed(std::move(*m));
    tDelivering = nullptr;
  });
  if (!delivered) reader_ = std::thread([this] { recvLoop(); });
  keeper_ = std::thread([this] { keepAliveLoop(); });
}

Session::~Session() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (keeper_.joinable()) keeper_.join();
  // No delivery may reach the members about to go.
  duct_->StopDelivery();
}

Status Session::send(const Header& h, std::string_view payload) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Err("session closed");
  }
  const std::string head = encodeHeader(h);
  if (tDelivering == this) {
    std::string frame;
    frame.reserve(head.size() + payload.size());
    frame.append(head).append(payload);
    duct_->Post(std::move(frame));
    return Status::Ok();
  }
  std::lock_guard w(writeMu_);
  Status st = duct_->WriteFrame(head, payload);
  if (!st.ok()) fail("write: " + st.error().msg);
  return st;
}

void Session::sendSoon(const Header& h) {
  if (tDelivering == this) {
    (void)send(h);
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  std::lock_guard w(writeMu_);
  duct_->Post(encodeHeader(h));
}

void Session::fail(const std::string& why) {
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> backlog;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    why_ = why;
    streams.swap(streams_);
    backlog.swap(backlog_);
  }
  cv_.notify_all();
  duct_->Close();
  for (auto& [id, st] : streams) st->sessionEnded();
  for (auto& st : backlog) st->sessionEnded();
}

void Session::Close() {
  bool open = false;
  {
    std::lock_guard lk(mu_);
    open = !closed_;
  }
  if (open) {
    std::string frame = encodeHeader(Header{0, Type::kGoAway, 0, 0, kGoAwayNormal});
    std::unique_lock w(writeMu_, std::try_to_lock);
    if (w.owns_lock()) (void)duct_->Write(std::move(frame));
  }
  fail("session closed");
}

bool Session::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

std::string Session::Why() {
  std::lock_guard lk(mu_);
  return why_;
}

void Session::dropStream(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
  closing_.erase(id);
}

Result<std::shared_ptr<Stream>> Session::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !backlog_.empty(); });
  if (closed_) return Err(why_.empty() ? "session closed" : why_);
  auto st = backlog_.front();
  backlog_.pop_front();
  lk.unlock();
  // The first update answers the peer's SYN.
  st->sendUpdate(0);
  return st;
}

Result<std::shared_ptr<Stream>> Session::Open() {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Err("session closed");
    if (remoteGoAway_) return Err("remote go away");
    uint32_t id = nextID_;
    nextID_ += 2;
    st = std::make_shared<Stream>(shared_from_this(), id, cfg_.maxStreamWindow);
    streams_[id] = st;
  }
  uint32_t delta = cfg_.maxStreamWindow - kInitialWindow;
  {
    std::lock_guard lk(st->mu_);
    st->recvWindow_ += delta;
  }
  Status s = send(Header{0, Type::kWindowUpdate, kSYN, st->ID(), delta});
  if (!s.ok()) return s.error();
  std::unique_lock lk(st->mu_);
  if (!st->cv_.wait_for(lk, cfg_.streamOpenTimeout, [&] { return st->acked_ || st->reset_; })) {
    lk.unlock();
    st->Reset();
    return Err("stream open timeout");
  }
  if (!st->acked_) return Err("stream refused");
  return st;
}

bool Session::handleStreamFrame(const Header& h, std::string_view payload, std::string* owner) {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lk(mu_);
    if (h.flags & kSYN) {
      // The peer's streams have the other parity; an id in use is a fault.
      const bool theirs = client_ ? (h.stream % 2 == 0) : (h.stream % 2 == 1);
      if (!theirs || streams_.count(h.stream)) return false;
      // A full backlog refuses the stream with a reset below.
      if (backlog_.size() < cfg_.acceptBacklog && !remoteGoAway_) {
        st = std::make_shared<Stream>(weak_from_this(), h.stream, cfg_.maxStreamWindow);
        st->needAck_ = true;
        streams_[h.stream] = st;
        backlog_.push_back(st);
        cv_.notify_all();
      }
    } else {
      auto it = streams_.find(h.stream);
      if (it != streams_.end()) st = it->second;
    }
  }
  if (!st) {
    if (h.flags & kSYN) (void)send(Header{0, Type::kWindowUpdate, kRST, h.stream, 0});
    return true;  // a frame for a stream already gone is dropped
  }
  if (h.type == Type::kWindowUpdate)
    st->windowUpdate(h.length, h.flags, *this);
  else if (!st->receive(payload, h.flags, owner))
    return false;
  if (h.flags & (kFIN | kRST)) {
    bool gone = false;
    {
      std::lock_guard lk(st->mu_);
      gone = st->reset_ || (st->remoteFin_ && st->localFin_);
    }
    if (gone) dropStream(h.stream);
  }
  return true;
}

void Session::recvLoop() {
  for (;;) {
    auto r = duct_->Read();
    if (!r.ok()) {
      fail(r.error().msg);
      return;
    }
    if (!feed(std::move(*r))) return;
  }
}

bool Session::feed(std::string msg) {
  if (inPos_ == in_.size()) {
    in_ = std::move(msg);  // the usual case: one frame per transport message
  } else {
    if (inPos_ > 0) in_.erase(0, inPos_);
    in_ += msg;
  }
  inPos_ = 0;
  for (;;) {
    const size_t avail = in_.size() - inPos_;
    if (avail < kHeaderSize) return true;
    Header h = decodeHeader(std::string_view(in_).substr(inPos_, kHeaderSize));
    if (h.version != 0 || static_cast<uint8_t>(h.type) > 3) {
      (void)send(Header{0, Type::kGoAway, 0, 0, kGoAwayProtocol});
      fail("protocol error: bad header");
      return false;
    }
    size_t len = 0;
    if (h.type == Type::kData && h.length > 0) {
      // Refused before its payload is waited for.
      if (h.length > cfg_.maxStreamWindow) {
        (void)send(Header{0, Type::kGoAway, 0, 0, kGoAwayProtocol});
        fail("protocol error: frame over the window");
        return false;
      }
      if (avail - kHeaderSize < h.length) return true;
      len = h.length;
    }
    inPos_ += kHeaderSize;
    const std::string_view payload = std::string_view(in_).substr(inPos_, len);
    inPos_ += len;
    // The frame ends the message read last: its stream may keep the message.
    std::string* owner = len > 0 && inPos_ == in_.size() ? &in_ : nullptr;
    if (!handleFrame(h, payload, owner)) return false;
    if (in_.empty()) inPos_ = 0;  // a stream took the message
  }
}

bool Session::handleFrame(const Header& h, std::string_view payload, std::string* owner) {
  switch (h.type) {
    case Type::kPing:
      if (h.flags & kSYN) {
        (void)send(Header{0, Type::kPing, kACK, 0, h.length});
      } else if (h.flags & kACK) {
        std::lock_guard lk(mu_);
        if (pingOut_ && h.length == pingID_) pingOut_ = false;
        cv_.notify_all();
      }
      return true;
    case Type::kGoAway: {
      std::lock_guard lk(mu_);
      remoteGoAway_ = true;
      return true;
    }
    default:
      if (!handleStreamFrame(h, payload, owner)) {
        (void)send(Header{0, Type::kGoAway, 0, 0, kGoAwayProtocol});
        fail("protocol error: stream frame");
        return false;
      }
      return true;
  }
}

// Pings on the interval and ends the session when one goes unanswered;
// also ends half-closed streams whose peer never sent its FIN.
void Session::keepAliveLoop() {
  using clock = std::chrono::steady_clock;
  auto nextPing = clock::now() + cfg_.keepAliveInterval;
  std::unique_lock lk(mu_);
  while (!closed_) {
    auto wake = cfg_.keepAlive ? nextPing : clock::now() + std::chrono::hours(24);
    if (pingOut_) wake = std::min(wake, pingSent_ + cfg_.connectionWriteTimeout);
    for (auto& [id, t] : closing_) wake = std::min(wake, t);
    cv_.wait_until(lk, wake);
    if (closed_) break;
    const auto now = clock::now();
    if (pingOut_ && now >= pingSent_ + cfg_.connectionWriteTimeout) {
      lk.unlock();
      fail("keepalive timeout");
      return;
    }
    std::vector<std::shared_ptr<Stream>> expired;
    for (auto it = closing_.begin(); it != closing_.end();) {
      if (it->second <= now) {
        if (auto s = streams_.find(it->first); s != streams_.end()) expired.push_back(s->second);
        streams_.erase(it->first);
        it = closing_.erase(it);
      } else {
        ++it;
      }
    }
    if (cfg_.keepAlive && now >= nextPing && !pingOut_) {
      pingOut_ = true;
      pingSent_ = now;
      const uint32_t id = ++pingID_;
      nextPing = now + cfg_.keepAliveInterval;
      lk.unlock();
      for (auto& s : expired) s->sessionEnded();
      expired.clear();
      (void)send(Header{0, Type::kPing, kSYN, 0, id});
      lk.lock();
    } else if (!expired.empty()) {
      lk.unlock();
      for (auto& s : expired) s->sessionEnded();
      lk.lock();
    }
  }
}

}  // namespace juv::relay::yamux
