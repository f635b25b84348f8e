// A small WebSocket client for tests and benchmarks: plain sockets on
// 127.0.0.1, masked frames, continuation frames reassembled. Written apart
// from the server's own WebSocket code so that it catches protocol faults.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace juv::server::testing {

class WSClient {
 public:
  struct Message {
    int opcode = -1;  // 1 text, 2 binary, 8 close; -1 when nothing came in time
    std::string data;
    int closeCode() const { return data.size() >= 2 ? (uint8_t(data[0]) << 8) | uint8_t(data[1]) : 0; }
    std::string closeReason() const { return data.size() > 2 ? data.substr(2) : ""; }
  };
  struct Head {
    int status = 0;
    std::string raw;  // the whole head, for header checks
    std::string body;
  };

  // receiveBuffer > 0 caps the socket's receive buffer (a reader that stalls
  // then holds up the sender sooner).
  explicit WSClient(int port, int receiveBuffer = 0) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~WSClient() { ::close(fd_); }
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;
  bool connected() const { return connected_; }

  // Sends the opening handshake; extra are more header lines ("Name: v\r\n").
  Head Open(const std::string& path, const std::string& extra = "") {
    Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra + "\r\n");
    Head h;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.raw.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(until)) return h;
      size_t end = buf_.find("\r\n\r\n");
      size_t take = end == std::string::npos ? buf_.size() : end + 4;
      h.raw += buf_.substr(0, take);
      buf_.erase(0, take);
    }
    if (h.raw.size() >= 12) h.status = std::stoi(h.raw.substr(9, 3));
    if (h.status != 101) {
      // A refusal: read what body comes (Content-Length).
      size_t cl = Lower(h.raw).find("content-length:");
      if (cl != std::string::npos) {
        size_t n = std::stoul(h.raw.substr(cl + 15));
        while (buf_.size() < n && Fill(until)) {
        }
        h.body = buf_.substr(0, std::min(n, buf_.size()));
      }
    }
    return h;
  }

  void SendText(std::string_view s) { Send(Encode(1, s)); }
  void SendClose(int code) {
    std::string p;
    p += char(code >> 8);
    p += char(code & 0xFF);
    Send(Encode(8, p));
  }

  // The next whole message (pings are answered); opcode -1 at the time-out
  // or when the connection ended without a close frame.
  Message Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    Message m;
    for (;;) {
      int op;
      bool fin;
      std::string payload;
      if (!Frame(until, &op, &fin, &payload)) return Message{};
      if (op == 9) {
        Send(Encode(10, payload));
        continue;
      }
      if (op == 10) continue;
      if (op == 8) {
        m.opcode = 8;
        m.data = payload;
        return m;
      }
      if (op != 0) m.opcode = op;
      m.data += payload;
      if (fin) return m;
    }
  }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }

  static std::string Encode(int opcode, std::string_view payload) {
    std::string f;
    f += char(0x80 | opcode);
    const uint64_t n = payload.size();
    if (n < 126) {
      f += char(0x80 | n);
    } else if (n <= 0xFFFF) {
      f += char(0x80 | 126);
      f += char(n >> 8);
      f += char(n & 0xFF);
    } else {
      f += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xFF);
    }
    static thread_local std::mt19937 rng{std::random_device{}()};
    uint8_t mask[4];
    for (auto& b : mask) b = uint8_t(rng());
    f.append(reinterpret_cast<char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += char(uint8_t(payload[i]) ^ mask[i % 4]);
    return f;
  }

 private:
  static std::string Lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
  }

  bool Fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  bool Need(size_t n, std::chrono::steady_clock::time_point until) {
    while (buf_.size() - off_ < n) {
      if (off_ > 0) {
        buf_.erase(0, off_);
        off_ = 0;
      }
      if (!Fill(until)) return false;
    }
    return true;
  }
  bool Frame(std::chrono::steady_clock::time_point until, int* op, bool* fin, std::string* payload) {
    if (!Need(2, until)) return false;
    uint8_t b0 = uint8_t(buf_[off_]), b1 = uint8_t(buf_[off_ + 1]);
    *fin = b0 & 0x80;
    *op = b0 & 0x0F;
    uint64_t n = b1 & 0x7F;
    size_t head = 2;
    if (n == 126) {
      if (!Need(4, until)) return false;
      n = (uint64_t(uint8_t(buf_[off_ + 2])) << 8) | uint8_t(buf_[off_ + 3]);
      head = 4;
    } else if (n == 127) {
      if (!Need(10, until)) return false;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | uint8_t(buf_[off_ + 2 + i]);
      head = 10;
    }
    if (!Need(head + n, until)) return false;
    payload->assign(buf_, off_ + head, n);
    off_ += head + n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return true;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace juv::server::testing
