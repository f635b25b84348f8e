#include "internal/httpd/mux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "internal/base/testtime.h"
#include "internal/httpd/recorder.h"

namespace juv::httpd {
namespace {

// Each handler answers with its own name and the path values it was given.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* key : {"id", "path", "rest", "x"}) {
      if (!r.PathValue(key).empty()) out += std::string(" ") + key + "=" + r.PathValue(key);
    }
    w.header().Set("X-Pattern", r.Pattern());
    w.Write(out);
  };
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {
             "/",
             "/api/",
             "GET /api/ping",
             "/api/ping/",
             "GET /api/status",
             "GET /api/agents/{id}/avatar",
             "GET /api/agents/keppo-medium/avatar",
             "GET /api/agent-task/stop",
             "POST /api/agent-task/stop",
             "/api/booking/",
             "PUT /api/cloud/{path...}",
             "POST /api/tool/{id}/{rest...}",
             "GET /files/{path...}",
             "GET /exact/{$}",
             "GET /h",
             "HEAD /h",
             "GET /lit/a%2Fb",
         }) {
      mux.Handle(p, Named(p));
    }
  }

  Recorder Do(const std::string& method, const std::string& target) {
    Recorder w;
    Request r = NewRequest(method, target);
    mux.Serve(w, r);
    return w;
  }

  Mux mux;
};

TEST_F(MuxTest, MostSpecificPatternWins) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;  // body: handler name and path values
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/app.js", "/"},
      {"GET", "/api/", "/api/"},
      {"GET", "/api/unknown/deep", "/api/"},
      {"GET", "/api/ping", "GET /api/ping"},
      {"HEAD", "/api/ping", "GET /api/ping"},
      {"POST", "/api/status", "/api/"},  // no 405: the method falls through to the folder
      {"GET", "/api/ping/", "/api/ping/"},
      {"GET", "/api/ping/x", "/api/ping/"},
      {"DELETE", "/api/status", "/api/"},
      {"GET", "/api/agents/keppo-medium/avatar", "GET /api/agents/keppo-medium/avatar"},
      {"GET", "/api/agents/codex/avatar", "GET /api/agents/{id}/avatar id=codex"},
      {"GET", "/api/agents/a%2Fb/avatar", "GET /api/agents/{id}/avatar id=a/b"},
      {"GET", "/api/agents/codex/avatar/x", "/api/"},
      {"GET", "/api/agent-task/stop", "GET /api/agent-task/stop"},
      {"POST", "/api/agent-task/stop", "POST /api/agent-task/stop"},
      {"GET", "/api/booking/a/b", "/api/booking/"},
      {"PUT", "/api/cloud/a/b", "PUT /api/cloud/{path...} path=a/b"},
      {"PUT", "/api/cloud/a%20b/c%2Fd", "PUT /api/cloud/{path...} path=a b/c/d"},
      {"GET", "/api/cloud/a/b", "/api/"},
      {"POST", "/api/tool/x/y/z", "POST /api/tool/{id}/{rest...} id=x rest=y/z"},
      {"GET", "/files/", "GET /files/{path...}"},  // the rest may be empty
      {"GET", "/files/a/b.txt", "GET /files/{path...} path=a/b.txt"},
      {"GET", "/exact/", "GET /exact/{$}"},
      {"GET", "/exact/more", "/"},
      {"GET", "/h", "GET /h"},
      {"HEAD", "/h", "HEAD /h"},
      {"GET", "/lit/a%2Fb", "GET /lit/a%2Fb"},
      {"GET", "/lit/a/b", "/"},  // "%2F" in a literal stays inside its segment
  };
  for (const auto& c : cases) {
    Recorder w = Do(c.method, c.target);
    EXPECT_EQ(w.code(), 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
  }
  EXPECT_EQ(Do("GET", "/api/agents/codex/avatar").sent().Get("X-Pattern"), "GET /api/agents/{id}/avatar");
}

TEST_F(MuxTest, Redirects) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/a/../b?q=1", "/b?q=1"},
      {"GET", "//x", "/x"},
      {"GET", "/api//status", "/api/status"},
      {"POST", "/api/./ping/", "/api/ping/"},
      {"GET", "/api/booking", "/api/booking/"},
      // Only "/api/" takes a POST of "/api/ping", and "/api/ping/" is exact: redirect.
      {"POST", "/api/ping", "/api/ping/"},
      {"GET", "/api/booking?x=1&y=2", "/api/booking/?x=1&y=2"},
      {"GET", "/api//booking", "/api/booking/"},
      {"GET", "/files", "/files/"},
      {"GET", "/exact", "/exact/"},
      // Cleaning "/\\evil.test" must not give a Location a browser sends elsewhere.
      {"GET", "/\\evil.test//x", "/%5Cevil.test/x"},
  };
  for (const auto& c : cases) {
    Recorder w = Do(c.method, c.target);
    EXPECT_EQ(w.code(), 301) << c.target;
    EXPECT_EQ(w.sent().Get("Location"), c.location) << c.target;
  }
  // Only an exact match of the slashed path redirects: "/api/ping" is its own route.
  EXPECT_EQ(Do("GET", "/api/ping").code(), 200);
  // A folder only reached through "/api/" is not redirected to.
  EXPECT_EQ(Do("GET", "/api/cloud").body, "/api/");
  Recorder w = Do("GET", "/a/../b");
  EXPECT_EQ(w.body, "<a href=\"/b\">Moved Permanently</a>.\n\n");
}

TEST(Mux, NoMatchIsNotFound) {
  Mux mux;
  mux.Handle("GET /only", Named("only"));
  Recorder w;
  Request r = NewRequest("POST", "/only");
  mux.Serve(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(Mux, ConflictingAndMalformedPatternsThrow) {
  struct Case {
    const char* first;
    const char* second;
  } conflicts[] = {
      {"/a", "/a"},                  // the same pattern twice
      {"GET /a/{x}", "GET /a/{y}"},  // same requests, other names
      {"/a/{x}", "/{y}/b"},          // overlap, neither more specific
      {"GET /a/{x}", "/a/b"},        // method more specific, path less
      {"GET /a/", "/a/b"},
      {"/a/", "/a/{rest...}"},
      {"/{$}", "GET /{$}x"},  // second is malformed
  };
  for (const auto& c : conflicts) {
    Mux mux;
    mux.Handle(c.first, Named("first"));
    try {
      mux.Handle(c.second, Named("second"));
      ADD_FAILURE() << c.first << " then " << c.second << " did not throw";
    } catch (const std::logic_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.second), std::string::npos) << what;
    }
  }
  std::string message;
  Mux mux;
  mux.Handle("GET /x/{id}", Named("a"));
  try {
    mux.Handle("GET /x/{name}", Named("b"));
  } catch (const std::logic_error& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("GET /x/{id}"), std::string::npos) << message;
  EXPECT_NE(message.find("GET /x/{name}"), std::string::npos) << message;

  for (const char* bad : {"", "GET", "GET api", "/{x", "/a{x}", "/{x...}/y", "/{$}/a", "/{x}/{x}", "/{}", "/{1x}",
                          "GET /a/../b", "GE T /a"}) {
    Mux m;
    EXPECT_THROW(m.Handle(bad, Named("bad")), std::logic_error) << bad;
  }
}

TEST(Mux, CompatiblePatternsCoexist) {
  Mux mux;
  for (const char* p : {"/", "/a/{x}", "/a/b", "GET /a/b", "HEAD /a/b", "/a/", "/a/{x}/c", "/b/{y}", "GET /{$}",
                        "/x/{rest...}", "/x/y/{rest...}"}) {
    EXPECT_NO_THROW(mux.Handle(p, Named(p))) << p;
  }
  EXPECT_EQ(mux.size(), 11u);
  EXPECT_EQ(mux.Patterns().front(), "/");
  EXPECT_EQ(mux.Patterns().back(), "/x/y/{rest...}");
}

TEST(Mux, ManyPatternsRegisterAndMatchQuickly) {
  Mux mux;
  const auto start = std::chrono::steady_clock::now();
  mux.Handle("/", Named("root"));
  for (int i = 0; i < 650; ++i) {
    std::string base = "/api/f" + std::to_string(i);
    mux.Handle((i % 2 ? "GET " : "POST ") + base + "/{id}/x", Named(base));
  }
  for (int i = 0; i < 20000; ++i) {
    Recorder w;
    Request r = NewRequest(i % 2 ? "GET" : "POST", "/api/f" + std::to_string(i % 650) + "/7/x");
    mux.Serve(w, r);
    ASSERT_EQ(w.body, "/api/f" + std::to_string(i % 650) + " id=7");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, TestTime(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace juv::httpd
