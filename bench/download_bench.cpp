// download_bench [MiB]: a file from a loopback server through the verified
// download (streamed to a temporary file while hashed, then moved) against a
// plain read of the same stream into a file, in the same run. Prints the
// ratio plain/verified (1.0: no cost; the aim is at least 0.5).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/httpc/httpc.h"
#include "internal/installkit/taixuong.h"
#include "tests/fakes/fake_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double plainRead(const std::string& url, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  juv::httpc::Request q;
  q.url = url;
  q.chunkSize = 256 * 1024;
  q.onChunk = [fd](const juv::httpc::Response&, std::string_view d) {
    return ::write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size());
  };
  auto t0 = Clock::now();
  auto r = juv::httpc::Perform(q);
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "download_bench: the plain read failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  juv::testfakes::FakeFiles files;
  if (files.port() == 0) {
    std::fprintf(stderr, "download_bench: the file server did not start\n");
    return 1;
  }
  auto meta = files.put({{"path", "/big.bin"}, {"size", mib << 20}});
  const std::string sha = meta["sha256"];
  char tmpl[] = "/tmp/download-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string url = files.url("/big.bin");

  double plain = 1e9, verified = 1e9;
  for (int round = 0; round < 2; ++round) {
    plain = std::min(plain, plainRead(url, dir + "/plain.bin"));
    auto t0 = Clock::now();
    auto k = juv::installkit::taiXuongVe({}, url, sha, dir + "/big.bin");
    verified = std::min(verified, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!k.ok()) {
      std::fprintf(stderr, "download_bench: the verified download failed: %s\n", k.err.c_str());
      return 1;
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("%ld MiB: plain read %.3f s, verified download %.3f s, ratio plain/verified %.2f\n", mib, plain, verified,
              plain / verified);
  return 0;
}
