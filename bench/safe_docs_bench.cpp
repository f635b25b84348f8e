// Cost of the safe docs area's two hot paths against the plain system work
// they wrap, both measured in the same run:
//   (a) the docs gate over 2000 entries against a bare lstat walk of the
//       same tree;
//   (b) grep over 32 MiB of text files against memmem over the same bytes
//       already in memory;
//   (c) the docs tree fingerprint at its full 128 MiB budget against SHA-256
//       of the same counted bytes already in memory.
//
//   safe_docs_bench [rounds]
#include <dirent.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/testtime.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/docs.h"

using namespace juv;
using namespace juv::safegate;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the gate does at its least: every entry looked at once.
int walkLstat(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += walkLstat(p);
  }
  closedir(d);
  return n;
}

std::optional<Ctx> ctxFor(const std::string& cfg, const std::string& cwd) {
  // The owner's intent is enough to read the docs area.
  if (!GhiIntent(cfg, "bench").ok()) return std::nullopt;
  NapOpts o;
  o.ConfigDir = cfg;
  o.AgentID = "claude";
  o.ConvID = "bench";
  o.Cwd = cwd;
  o.JuvBin = "/usr/bin/juv";
  auto c = NapCtx(o);
  if (!c.ok()) {
    std::fprintf(stderr, "safe_docs_bench: %s\n", c.error().msg.c_str());
    return std::nullopt;
  }
  return *c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/juv-safe-docs-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("safe_docs_bench: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string cfg = root + "/cfg";
  const std::string scan = root + "/scan";
  const std::string text = root + "/text";

  // (a) 40 folders of 49 files: 2000 entries.
  for (int d = 0; d < 40; ++d) {
    const std::string dir = scan + "/juv_safe/docs/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 49; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".md") << "x";
  }
  // (b) 32 files of 1 MiB of lines, one hit in each.
  fs::create_directories(text + "/juv_safe/docs");
  std::string all;
  for (int f = 0; f < 32; ++f) {
    std::string data;
    while (data.size() < 1048576 - 64) data += "lorem ipsum dolor sit amet, consectetur adipiscing elit\n";
    data += "Needle here\n";
    data.resize(1048576, '.');
    std::ofstream(text + "/juv_safe/docs/t" + std::to_string(f) + ".txt", std::ios::binary) << data;
    all += data;
  }

  // (c) 512 files of 256 KiB: the whole budget, every byte read.
  const std::string fp = root + "/fp";
  fs::create_directories(fp + "/juv_safe/docs");
  std::string block(262144, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  auto khoi = [&](int f) {
    std::string b = block;
    std::snprintf(b.data(), 16, "%08d", f);
    return b;
  };
  for (int f = 0; f < 512; ++f) {
    std::ofstream(fp + "/juv_safe/docs/b" + std::to_string(f), std::ios::binary) << khoi(f);
  }

  auto cs = ctxFor(cfg, scan);
  auto ct = ctxFor(cfg, text);
  auto cf = ctxFor(cfg, fp);
  if (!cs || !ct || !cf) return 1;
  std::vector<std::string> blocks;
  for (int f = 0; f < 512; ++f) blocks.push_back(khoi(f));

  std::vector<double> gate, bare, grep, mem, tree, sha;
  size_t hits = 0, memHits = 0;
  bool grepCounted = true;
  for (int r = 0; r < rounds; ++r) {
    // The gate also refuses a scan past its time cap; a machine busy with
    // other work can push one scan over it, so a refusal must repeat to count.
    auto t0 = Clock::now();
    auto e = QuetDocs(&*cs);
    for (int lai = 0; e && lai < 4; ++lai) {
      t0 = Clock::now();
      e = QuetDocs(&*cs);
    }
    gate.push_back(Ms(Clock::now() - t0));
    if (e) {
      std::fprintf(stderr, "safe_docs_bench: the gate refused: %s\n", e->msg.c_str());
      return 1;
    }
    t0 = Clock::now();
    const int n = walkLstat(scan + "/juv_safe/docs");
    bare.push_back(Ms(Clock::now() - t0));
    if (n != 2000) {
      std::fprintf(stderr, "safe_docs_bench: the tree has %d entries\n", n);
      return 1;
    }

    // A grep past its time cap stops with a note; as with the gate, only a
    // cap that repeats counts. A sanitized tree (JUV_TEST_TIME_FACTOR above
    // 1) runs every scan several times slower: there a cap is reported, not
    // failed, and its count is not checked.
    std::string out;
    bool capped = true;
    for (int lai = 0; capped && lai < 5; ++lai) {
      t0 = Clock::now();
      e = TimTai(*ct, "needle", "", [&](std::string_view s) {
        out = s;
        return Status{};
      });
      if (e) {
        std::fprintf(stderr, "safe_docs_bench: grep failed: %s\n", e->msg.c_str());
        return 1;
      }
      capped = out.find(kNoteQuaGio) != std::string::npos;
    }
    grep.push_back(Ms(Clock::now() - t0));
    if (capped && TestTimeFactor() <= 1) {
      std::fprintf(stderr, "safe_docs_bench: grep stopped at its time cap every time\n");
      return 1;
    }
    if (capped) std::printf("grep stopped at its time cap in this slow tree: its hits are not counted\n");
    grepCounted = !capped;
    hits = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    t0 = Clock::now();
    memHits = 0;
    for (const char* p = all.data();
         const char* q = static_cast<const char*>(memmem(p, all.data() + all.size() - p, "Needle", 6)); p = q + 6) {
      ++memHits;
    }
    mem.push_back(Ms(Clock::now() - t0));

    t0 = Clock::now();
    auto h = BamCayDocs(*cf);
    tree.push_back(Ms(Clock::now() - t0));
    if (!h.ok()) {
      std::fprintf(stderr, "safe_docs_bench: fingerprint failed: %s\n", h.error().msg.c_str());
      return 1;
    }
    t0 = Clock::now();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (const auto& b : blocks) EVP_DigestUpdate(md, b.data(), b.size());
    unsigned char out32[EVP_MAX_MD_SIZE];
    unsigned int n32 = 0;
    EVP_DigestFinal_ex(md, out32, &n32);
    EVP_MD_CTX_free(md);
    sha.push_back(Ms(Clock::now() - t0));
  }
  fs::remove_all(root);
  if ((grepCounted && hits != 32) || memHits != 32) {
    std::fprintf(stderr, "safe_docs_bench: grep found %zu, memmem %zu (want 32)\n", hits, memHits);
    return 1;
  }
  const double g = Median(gate), b = Median(bare), s = Median(grep), m = Median(mem);
  std::printf("(a) docs gate over 2000 entries: median %.2f ms, lstat walk %.2f ms, ratio gate/lstat %.2f\n", g, b,
              g / b);
  std::printf("(b) grep over 32 MiB: median %.2f ms, memmem %.2f ms, ratio grep/memmem %.2f\n", s, m, s / m);
  const double t = Median(tree), h = Median(sha);
  std::printf("(c) fingerprint over 128 MiB: median %.2f ms, SHA-256 %.2f ms, ratio fingerprint/sha256 %.2f\n", t, h,
              t / h);
  return 0;
}
