#include "internal/auth/artifact.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/artifactsign/artifactsign.h"
#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/httpc/httpc.h"

namespace juv::auth {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kMaxRedirects = 10;

void wait(const TaiTuyChon& opt, std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  if (opt.nghi) {
    opt.nghi(d);
    return;
  }
  std::this_thread::sleep_for(d);
}

std::string gocTai(const TaiTuyChon& opt) {
  std::string b = opt.base.empty() ? BaseURL() : opt.base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

httpc::HeaderList cloudHeaders(const std::string& token) {
  Headers h;
  if (!token.empty()) h.Set("Authorization", "Bearer " + token);
  dongDauChung(h);
  return h.list;
}

// Redirects are followed hop by hop, so the token stays with the cloud.
bool followHop(const std::string&, int made) { return made <= kMaxRedirects; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string goDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  long long h = ms / 3600000, m = ms / 60000 % 60;
  long long sms = ms % 60000;
  std::string s = sms % 1000 == 0 ? fmt::format("{}s", sms / 1000) : fmt::format("{}s", sms / 1000.0);
  if (h > 0) return fmt::format("{}h{}m{}", h, m, s);
  if (m > 0) return fmt::format("{}m{}", m, s);
  return s;
}

std::chrono::milliseconds taiNghi(int n) {
  long long s = n >= 4 ? 15 : (1LL << n);
  return std::chrono::milliseconds(std::min(s, 15LL) * 1000);
}

KetQua<std::string> authedGet(const std::string& url, const std::string& token) {
  if (auto refused = CloudGate.Chan("GET", url)) return *refused;
  httpc::Request r;
  r.url = url;
  r.headers = cloudHeaders(token);
  r.withoutDefault = {"Accept"};
  r.timeout = clientTimeout(Client::Download);
  r.cap = kRegistryCap;
  r.atCap = httpc::AtCap::Discard;
  r.answerOnceStarted = true;
  r.redirectRule = followHop;
  auto a = httpc::Perform(r);
  if (!a.ok()) return LoiTruyen(a.error());
  if (a->cut) return LoiKhac("tải không trọn vẹn: " + a->cut->msg);
  if (a->status == 200) return std::move(a->body);
  CloudGate.GhiPhanHoi(url, a->status, a->body);
  return HTTPLoi(a->status, a->body, fmt::format("HTTP {}", a->status));
}

bool retryable(const Loi& err) {
  // A refusal of the cloud stays one; busy answers and failures on the way pass.
  return !err.is(Kind::HTTP) || err.status == 429 || err.status < 400 || err.status > 499;
}

KetQua<std::string> FetchRegistry(const std::string& token, const TaiTuyChon& opt) {
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1500),
                                                         std::chrono::milliseconds(4000)};
  const std::string url = gocTai(opt) + "/api/app/registry";
  std::optional<Loi> last;
  for (auto w : kWaits) {
    wait(opt, w);
    auto r = authedGet(url, token);
    if (r.ok()) return r;
    last = r.error();
    if (!retryable(*last)) break;
  }
  return *last;
}

int64_t downloadArtifactOnce(const std::string& token, const std::string& rel, TaiTrangThai& st,
                             const TienDoTai& progress, const TaiTuyChon& opt, std::optional<Loi>& err) {
  err.reset();
  if (auto refused = CloudGate.Chan("GET", rel)) {
    err = *refused;
    return 0;
  }
  const std::string idleMsg = fmt::format("đứng im {} không nhận byte nào", goDuration(opt.hanIm));
  std::string r = rel;
  if (!r.empty() && r.front() == '/') r.erase(0, 1);

  httpc::Request q;
  q.url = gocTai(opt) + "/" + r;
  q.headers = cloudHeaders(token);
  if (!st.held.empty()) {
    q.headers.emplace_back("Range", fmt::format("bytes={}-", st.held.size()));
    if (!st.validator.empty()) q.headers.emplace_back("If-Range", st.validator);
  }
  q.withoutDefault = {"Accept"};
  q.timeout = clientTimeout(Client::Download);
  q.answerOnceStarted = true;
  q.redirectRule = followHop;
  q.cap = 0;
  q.chunkSize = kTaiChunk;

  int64_t got = 0;
  bool headSeen = false, idle = false;
  int64_t heldBefore = 0, total = -1;
  auto lastByte = Clock::now();
  // The answer's status decides what happens to the held bytes.
  auto onHead = [&](const httpc::Response& h, bool last) {
    // A redirect's own body is skipped; the next hop brings the answer.
    if (!last && (h.status == 301 || h.status == 302 || h.status == 303 || h.status == 307 || h.status == 308))
      return false;
    headSeen = true;
    if (h.status == 206 && !st.held.empty()) {
      // resumed: the held bytes stay and the body follows them
    } else if (h.status == 200) {
      st.held.clear();
      st.validator = h.Header("Last-Modified");
      std::string etag = h.Header("ETag");
      if (!etag.empty() && etag.rfind("W/", 0) != 0) st.validator = etag;
    } else if (h.status == 416) {
      st.held.clear();
      st.validator.clear();
      err = LoiKhac("HTTP 416");
      return false;
    } else {
      err = HTTPLoi(h.status, "", fmt::format("HTTP {}", h.status));
      return false;
    }
    heldBefore = static_cast<int64_t>(st.held.size());
    std::string len = h.Header("Content-Length");
    char* end = nullptr;
    long long n = len.empty() ? -1 : std::strtoll(len.c_str(), &end, 10);
    total = len.empty() || *end || n < 0 ? -1 : n + heldBefore;
    return true;
  };
  q.onChunk = [&](const httpc::Response& h, std::string_view chunk) {
    if (!headSeen && !onHead(h, false)) return false;
    if (chunk.empty()) return true;
    lastByte = Clock::now();
    st.held.append(chunk);
    got += static_cast<int64_t>(chunk.size());
    if (progress) progress(heldBefore + got, total);
    if (st.held.size() > kArtifactMax) {
      err = LoiKhac("artifact quá lớn");
      return false;
    }
    return true;
  };
  q.keepGoing = [&] {
    if (Clock::now() - lastByte < opt.hanIm) return true;
    idle = true;
    return false;
  };

  auto a = httpc::Perform(q);
  if (!a.ok()) {
    err = idle ? LoiKhac(idleMsg) : LoiTruyen(a.error());
    return got;
  }
  if (err) return got;
  if (!headSeen && !onHead(*a, true)) return got;
  if (a->cut || a->truncated) err = LoiKhac("tải không trọn vẹn: " + (idle ? idleMsg : a->cut ? a->cut->msg : ""));
  return got;
}

KetQua<std::string> DownloadArtifactStream(const std::string& token, const std::string& rel, const TienDoTai& progress,
                                           const TaiTuyChon& opt) {
  TaiTrangThai st;
  int empty = 0;
  std::optional<Loi> err;
  for (int n = 1; n <= kTaiSoLan; ++n) {
    int64_t got = downloadArtifactOnce(token, rel, st, progress, opt, err);
    if (!err) return std::move(st.held);
    if (err->is(Kind::CanCapNhatGate)) break;
    if (got > 0) {
      empty = 0;
    } else if (++empty >= kTaiLanRong) {
      break;
    }
    if (n < kTaiSoLan) wait(opt, taiNghi(n));
  }
  return *err;
}

KetQua<std::string> TaiArtifactKiemSha(const std::string& token, const std::string& rel, const std::string& sha256,
                                       const TienDoTai& progress, const TaiTuyChon& opt, std::string* got) {
  for (int i = 0; i < 2; ++i) {
    auto r = DownloadArtifactStream(token, rel, progress, opt);
    if (!r.ok()) return r;
    const std::string digest = artifactsign::Sha256Hex(*r);
    if (got) *got = digest;
    if (sha256.empty() || lower(digest) == lower(sha256)) return r;
  }
  return LoiKhac("sha256 không khớp — gói trên máy chủ vừa được thay, đợi 1 phút rồi bấm cập nhật lại");
}

}  // namespace juv::auth
