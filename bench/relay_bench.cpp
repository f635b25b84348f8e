// Throughput of one relay tunnel stream (yamux over the WebSocket that the
// host dials, both ends in this process on 127.0.0.1) against the same bytes
// over a direct loopback TCP socket, measured in the same run. The two take
// turns for some rounds, so that a shift in the machine's load weighs on
// both; the median ratio is the result.
// Usage: relay_bench [mebibytes=256] [rounds=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloud/tunnel.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/server.h"
#include "internal/relay/wsclient.h"
#include "internal/relay/yamux.h"

using namespace juv;
using Clock = std::chrono::steady_clock;
namespace yamux = relay::yamux;

namespace {

// The relay's pipe copies in pieces of this size.
constexpr size_t kChunk = 256 * 1024;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
  std::exit(1);
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to carry bytes from the host's end of one stream to the cloud's.
double ThroughTunnel(size_t bytes) {
  // The cloud's end is the local cloud's own tunnel service.
  auto tunnels = cloud::Tunnels::New([](const std::string&) { return true; });
  httpd::Mux mux;
  tunnels->Register(mux);
  auto l = httpd::Listen("127.0.0.1", 0);
  if (!l.ok()) Die("listen: " + l.error().msg);
  httpd::HttpServer http([&](httpd::ResponseWriter& w, httpd::Request& r) { mux.Serve(w, r); });
  std::thread serve([&] { (void)http.Serve(*l); });

  relay::DialOptions o;
  o.headers = {{"Authorization", "Bearer bench"}};
  auto conn = relay::DialWS("ws://127.0.0.1:" + std::to_string((*l)->Port()) + "/api/app/tunnel?device=bench", o,
                            std::stop_token{});
  if (!conn.ok()) Die("dial: " + conn.error().msg);
  auto host = yamux::Session::Server(std::move(*conn), yamux::Config{});

  // The cloud files the tunnel once its upgrade handler has run.
  auto opened = std::async(std::launch::async, [&] {
    for (int i = 0;; ++i) {
      auto st = tunnels->Open("bench");
      if (st.ok() || i == 5000) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto accepted = host->Accept();
  auto st = opened.get();
  if (!accepted.ok() || !st.ok()) Die("stream not opened");

  const std::string chunk(kChunk, 'r');
  auto t0 = Clock::now();
  std::thread writer([&, s = *accepted] {
    for (size_t sent = 0; sent < bytes; sent += kChunk)
      if (!s->Write(std::string_view(chunk).substr(0, std::min(kChunk, bytes - sent))).ok()) Die("stream write");
  });
  std::string buf(kChunk, '\0');
  size_t got = 0;
  while (got < bytes) {
    size_t n = (*st)->Read(buf.data(), buf.size());
    if (n == 0) Die("stream ended early");
    got += n;
  }
  double secs = Secs(Clock::now() - t0);
  writer.join();
  (*st)->Close();
  host.reset();
  tunnels.reset();
  http.Shutdown(std::chrono::seconds(1));
  serve.join();
  return secs;
}

// Seconds for the same bytes over a plain loopback socket.
double Direct(size_t bytes) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    Die("direct listen");
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("direct connect");
  int a = ::accept(ls, nullptr, nullptr);
  const std::string chunk(kChunk, 'r');
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes;) {
      ssize_t n = ::write(a, chunk.data(), std::min(kChunk, bytes - sent));
      if (n <= 0) Die("direct write");
      sent += static_cast<size_t>(n);
    }
  });
  std::string buf(kChunk, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::read(c, buf.data(), buf.size());
    if (n <= 0) Die("direct read");
    got += static_cast<size_t>(n);
  }
  double secs = Secs(Clock::now() - t0);
  writer.join();
  ::close(a);
  ::close(c);
  ::close(ls);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  const long rounds = argc > 2 ? std::atol(argv[2]) : 5;
  if (mib <= 0) Die("mebibytes must be above 0");
  if (rounds <= 0) Die("rounds must be above 0");
  const size_t bytes = static_cast<size_t>(mib) << 20;
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::vector<double> ratios;
  for (long r = 0; r < rounds; ++r) {
    const double direct = Direct(bytes);
    const double tunnel = ThroughTunnel(bytes);
    ratios.push_back(direct / tunnel);
    std::printf("round %ld: tunnel stream %.1f MiB/s, direct loopback socket %.1f MiB/s, ratio %.3f\n", r + 1,
                mb / tunnel, mb / direct, direct / tunnel);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%ld MiB, %ld rounds: median ratio tunnel/direct %.3f\n", mib, rounds, ratios[ratios.size() / 2]);
  return 0;
}
