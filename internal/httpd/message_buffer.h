// The buffer a WebSocket message is read into, for the Beast translation
// units (server and relay client) only.
#pragma once
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace juv::httpd {

// The buffer a message is read into: Beast reads and unmasks the payload in
// place, and the finished message is moved out as it is rather than copied.
// Room is zero-filled once, where no earlier read of the message reached.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return s_.max_size(); }
  std::size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > s_.max_size() - size_) throw std::length_error("websocket: message buffer overflow");
    if (s_.size() < size_ + n) s_.resize(size_ + n);
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }

  // The bytes committed, leaving the buffer empty. A small message whose
  // room was sized by a read-ahead hint goes out in a string of its own
  // size, and the room stays for the next message.
  std::string Take() {
    if (s_.capacity() - size_ > kSpareRoom) {
      std::string small(s_.data(), size_);
      Reset();
      return small;
    }
    s_.resize(size_);
    std::string out = std::move(s_);
    Reset();
    return out;
  }
  void Reset() {
    s_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kSpareRoom = 4096;
  std::string s_;         // committed bytes, then room handed out by prepare
  std::size_t size_ = 0;  // committed
};

}  // namespace juv::httpd
