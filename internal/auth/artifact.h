// The larger objects of the makers' cloud: the add-on registry document and
// artifacts (add-on packages, new builds of the host). The registry fetch
// retries transient failures on a fixed schedule; an artifact download keeps
// what it received, resumes with a range request, gives up after three
// attempts in a row without a byte, bounds idle waiting and size, and can be
// checked against an expected digest. Signatures belong to the callers.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/auth/loi.h"

namespace juv::auth {

inline constexpr int kTaiSoLan = 8;    // most attempts of one artifact download
inline constexpr int kTaiLanRong = 3;  // attempts in a row without a byte before giving up
inline constexpr std::chrono::milliseconds kTaiHanIm{60000};
inline constexpr size_t kTaiChunk = 64 * 1024;
inline constexpr size_t kArtifactMax = 256u << 20;
inline constexpr size_t kRegistryCap = 256u << 20;

// Wait after failed attempt n (from 1): 2^n seconds, at most 15 s.
std::chrono::milliseconds taiNghi(int n);

// (bytes so far, expected total or negative when the answer has no length)
using TienDoTai = std::function<void(int64_t got, int64_t total)>;

// What a download may be given besides its address: another base than
// BaseURL, the waits between tries (sleeping by default) and the idle limit.
struct TaiTuyChon {
  std::string base;
  std::function<void(std::chrono::milliseconds)> nghi;
  std::chrono::milliseconds hanIm = kTaiHanIm;
};

// One download's state, kept across its attempts.
struct TaiTrangThai {
  std::string held;
  std::string validator;  // sent as If-Range when resuming
};

// One GET of an absolute URL through the gate; 200 gives the body (at most
// kRegistryCap bytes), another status the error "HTTP %d".
KetQua<std::string> authedGet(const std::string& url, const std::string& token);
// Transport failures, cut bodies, 5xx and 429 are worth another try.
bool retryable(const Loi& err);
// GET /api/app/registry, up to three tries (waits 0, 1.5 s, 4 s). Unverified.
KetQua<std::string> FetchRegistry(const std::string& token, const TaiTuyChon& opt = {});
// One attempt; the bytes it received (also on failure), err set on failure.
int64_t downloadArtifactOnce(const std::string& token, const std::string& rel, TaiTrangThai& st,
                             const TienDoTai& progress, const TaiTuyChon& opt, std::optional<Loi>& err);
KetQua<std::string> DownloadArtifactStream(const std::string& token, const std::string& rel,
                                           const TienDoTai& progress = {}, const TaiTuyChon& opt = {});
// The download plus the digest check (case ignored), downloading once more
// on a mismatch. An empty digest skips the check: callers refuse one. got,
// when given, is told the digest of the last body received.
KetQua<std::string> TaiArtifactKiemSha(const std::string& token, const std::string& rel, const std::string& sha256,
                                       const TienDoTai& progress = {}, const TaiTuyChon& opt = {},
                                       std::string* got = nullptr);

// A duration as Go prints it ("1m0s", "1.5s", "500ms").
std::string goDuration(std::chrono::milliseconds d);

}  // namespace juv::auth
