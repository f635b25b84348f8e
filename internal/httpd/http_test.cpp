#include "internal/httpd/http.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/httpd/recorder.h"

namespace juv::httpd {
namespace {

TEST(HttpHelpers, CleanPathKeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},       {"/", "/"},          {"a/b", "/a/b"},     {"/a/../b", "/b"},
      {"//x", "/x"},   {"/a/./", "/a/"},    {"/a/.", "/a"},      {"/a/b/..", "/a"},
      {"/../..", "/"}, {"/a//b/", "/a/b/"}, {"/a/b/../", "/a/"}, {"/..a/b", "/..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(PathClean(""), ".");
  EXPECT_EQ(PathClean("a/../.."), "..");
  EXPECT_EQ(PathClean("../a/../b"), "../b");
  EXPECT_EQ(PathClean("/a/b/"), "/a/b");
}

TEST(HttpHelpers, QueryParsingFollowsFormRules) {
  Request r;
  r.rawQuery = "a=1&b=x+y%20z&a=3&semi;colon=1&bad=%zz&flag&=empty&&c=%2B";
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "x y z");
  EXPECT_EQ(r.Query("c"), "+");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_TRUE(r.HasQuery(""));  // "=empty" has an empty key
  // A pair with ";" and one with a bad escape are dropped, not split or kept raw.
  EXPECT_FALSE(r.HasQuery("semi"));
  EXPECT_FALSE(r.HasQuery("colon"));
  EXPECT_FALSE(r.HasQuery("bad"));
  auto all = r.QueryAll();
  auto [lo, hi] = all.equal_range("a");
  std::vector<std::string> as;
  for (auto it = lo; it != hi; ++it) as.push_back(it->second);
  EXPECT_EQ(as, (std::vector<std::string>{"1", "3"}));
}

TEST(HttpHelpers, UnescapeRejectsBadEscapes) {
  EXPECT_EQ(PathUnescape("a%2Fb+c").value(), "a/b+c");
  EXPECT_EQ(QueryUnescape("a%2Fb+c").value(), "a/b c");
  EXPECT_FALSE(PathUnescape("%"));
  EXPECT_FALSE(PathUnescape("%4"));
  EXPECT_FALSE(PathUnescape("%g0"));
}

TEST(HttpHelpers, SetRequestTarget) {
  Request r;
  ASSERT_TRUE(SetRequestTarget(r, "/a%20b/c?x=1?2"));
  EXPECT_EQ(r.rawPath, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.rawQuery, "x=1?2");
  ASSERT_TRUE(SetRequestTarget(r, "http://example.test:8080/p?q"));
  EXPECT_EQ(r.host, "example.test:8080");
  EXPECT_EQ(r.path, "/p");
  EXPECT_FALSE(SetRequestTarget(r, "/bad%zz"));
  EXPECT_FALSE(SetRequestTarget(r, "relative"));
}

TEST(HttpHelpers, DatesRoundTripInAllThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 UTC"));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate(""));
}

TEST(HttpHelpers, ErrorDropsContentHeaders) {
  Recorder w;
  w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  w.header().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  w.header().Set("ETag", "\"x\"");
  w.header().Set("Content-Length", "999");
  Error(w, "nope", 418);
  EXPECT_EQ(w.code(), 418);
  EXPECT_EQ(w.body, "nope\n");
  for (const char* gone : {"Cache-Control", "Last-Modified", "ETag", "Content-Length"}) {
    EXPECT_FALSE(w.sent().Has(gone)) << gone;
  }
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
}

TEST(HttpHelpers, RedirectResolvesRelativeUrls) {
  struct Case {
    const char* method;
    const char* path;
    const char* url;
    const char* location;
    bool body;
  } cases[] = {
      {"GET", "/a/b", "c", "/a/c", true},
      {"GET", "/a/b/", "../x/", "/a/x/", true},
      {"GET", "/a/b", "/x/./y?q=1", "/x/y?q=1", true},
      {"HEAD", "/a", "http://other.test/p", "http://other.test/p", false},
      {"POST", "/a", "//cdn.test/x", "//cdn.test/x", false},
      {"GET", "/", "/caf\xC3\xA9", "/caf%C3%A9", true},
      // Paths a browser would read as another host stay paths of this one.
      {"GET", "/", "/\\evil.test/x", "/%5Cevil.test/x", true},
      {"GET", "/", "/\t/evil.test", "/%09/evil.test", true},
      {"GET", "/a", "/x\r\ny", "/x%0D%0Ay", true},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r = NewRequest(c.method, c.path);
    Redirect(w, r, c.url, 301);
    EXPECT_EQ(w.code(), 301);
    EXPECT_EQ(w.sent().Get("Location"), c.location) << c.url;
    EXPECT_EQ(!w.body.empty(), c.body) << c.method;
  }
  Recorder w;
  Request r = NewRequest("GET", "/a");
  Redirect(w, r, "/b?x=<1>", 302);
  EXPECT_EQ(w.body, "<a href=\"/b?x=&lt;1&gt;\">Found</a>.\n\n");
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(HttpHelpers, HeaderIsCaseInsensitiveAndOrdered) {
  Header h;
  h.Add("x-thing", "1");
  h.Add("X-THING", "2");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.all().begin()->first, "X-Thing");  // spelled as on the wire
  h.Set("x-thing", "3");
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string>{"3"}));
  h.Del("X-thing");
  EXPECT_FALSE(h.Has("x-thing"));
  EXPECT_EQ(h.Get("x-thing"), "");
}

// Hands out a body in fixed pieces, as a socket would.
class PieceBody : public BodySource {
 public:
  explicit PieceBody(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(std::string& out, size_t n) override {
    if (pieces_.empty()) return size_t{0};
    std::string& p = pieces_.front();
    size_t k = std::min(n, p.size());
    out.append(p, 0, k);
    p.erase(0, k);
    if (p.empty()) pieces_.pop_front();
    return k;
  }

 private:
  std::deque<std::string> pieces_;
};

TEST(HttpHelpers, ReadAllStopsPastTheLimit) {
  Request r;
  r.SetBody(std::make_shared<PieceBody>(std::deque<std::string>{"abc", "def"}));
  auto all = r.ReadAll(6);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "abcdef");

  r.SetBody(std::make_shared<PieceBody>(std::deque<std::string>{"abc", "defg"}));
  auto big = r.ReadAll(6);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg, "quá lớn");

  // A declared length over the limit fails before anything is read.
  r.contentLength = 100;
  EXPECT_FALSE(r.ReadAll(10));

  Request none;
  auto empty = none.ReadAll(10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace juv::httpd
