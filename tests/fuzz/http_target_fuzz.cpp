// What the host parses of a request itself (Beast splits the wire): the
// request target with its path and query, path cleaning and unescaping,
// HTTP dates, and the Range and conditional headers of the file server.
#include <string>

#include "internal/httpd/fileserver.h"
#include "internal/httpd/http.h"
#include "internal/httpd/recorder.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::httpd;

namespace {

// No ".", ".." or empty segment, rooted; a trailing slash only for folders.
void CheckCleanPath(const std::string& in) {
  std::string c = CleanPath(in);
  FUZZ_CHECK(!c.empty() && c[0] == '/', c);
  FUZZ_CHECK(CleanPath(c) == c, c);
  FUZZ_CHECK(c.find("//") == std::string::npos, c);
  std::string body = c.back() == '/' ? c : c + "/";
  FUZZ_CHECK(body.find("/./") == std::string::npos && body.find("/../") == std::string::npos, c);
  std::string p = PathClean(in);
  FUZZ_CHECK(PathClean(p) == p, p);
}

void CheckDate(const std::string& s) {
  auto t = ParseHTTPDate(s);
  if (!t) return;
  std::string out = FormatHTTPDate(*t);
  auto back = ParseHTTPDate(out);
  FUZZ_CHECK(back && *back == *t, s + " -> " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // target, Range, a date, If-Range.
  auto f = juv::fuzz::Fields(juv::fuzz::View(data, size), 4);

  Request r;
  if (SetRequestTarget(r, f[0])) {
    FUZZ_CHECK(!r.path.empty(), f[0]);
    CheckCleanPath(r.path);
    // What the router matches after unescaping survives another escape.
    auto again = PathUnescape(EscapePath(r.path));
    FUZZ_CHECK(again && *again == r.path, r.path);
    for (const auto& [k, v] : r.QueryAll()) {
      FUZZ_CHECK(r.HasQuery(k), k);
      (void)v;
    }
    (void)r.Query("id");
  }
  CheckCleanPath(f[0]);
  (void)QueryUnescape(f[0]);
  (void)HTMLEscape(f[0]);
  CheckDate(f[2]);

  // The file server's header parsing over one small file.
  FsNode node;
  node.data = "0123456789abcdefghijklmnopqrstuvwxyz";
  node.modTime = 784111777;
  Request g = NewRequest("GET", "/a.txt");
  if (!f[1].empty()) g.header.Set("Range", f[1]);
  if (!f[2].empty()) {
    g.header.Set("If-Modified-Since", f[2]);
    g.header.Set("If-Unmodified-Since", f[2]);
  }
  if (!f[3].empty()) g.header.Set("If-Range", f[3]);
  Recorder w;
  ServeContent(w, g, "a.txt", node);
  FUZZ_CHECK(w.code() >= 200 && w.code() < 600, f[1]);
  if (w.code() == 206 && w.sent().Get("Content-Type").rfind("multipart/", 0) != 0) {
    FUZZ_CHECK(w.body.size() <= node.data.size() && node.data.find(w.body) != std::string::npos, f[1]);
  }
  return 0;
}
