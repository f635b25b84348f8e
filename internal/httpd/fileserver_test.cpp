#include "internal/httpd/fileserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/httpd/recorder.h"

namespace juv::httpd {
namespace {

const unsigned char kIndex[] = "<!doctype html><title>home</title>";
const unsigned char kCss[] = "body{margin:0}";
const unsigned char kPng[] = "\x89PNG\x0D\x0A\x1A\x0A....";
const unsigned char kText[] = "plain words, no extension";
const unsigned char kBlob[] = "\x01\x02\x03\x00\xff";
const unsigned char kDigits[] = "0123456789";
const unsigned char kSubIndex[] = "<p>sub</p>";

// sizeof - 1 drops the literal's terminating NUL.
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex, sizeof kIndex - 1},    {"css/site.css", kCss, sizeof kCss - 1},
    {"css/Print.CSS", kCss, sizeof kCss - 1},     {"img/logo.png", kPng, sizeof kPng - 1},
    {"docs/readme", kText, sizeof kText - 1},     {"docs/a b?.txt", kText, sizeof kText - 1},
    {"docs/deep/x.bin", kBlob, sizeof kBlob - 1}, {"bin/blob", kBlob, sizeof kBlob - 1},
    {"digits.txt", kDigits, sizeof kDigits - 1},  {"sub/index.html", kSubIndex, sizeof kSubIndex - 1},
};

class FileServerTest : public ::testing::Test {
 protected:
  Recorder Get(const std::string& target, Header extra = {}, const std::string& method = "GET") {
    Recorder w;
    // What the web-file route sets first, to check that errors drop it.
    w.header().Set("Cache-Control", "no-cache");
    Request r = NewRequest(method, target);
    for (auto& [k, vs] : extra.all()) {
      for (auto& v : vs) r.header.Add(k, v);
    }
    ServeFS(w, r, *fs);
    return w;
  }

  std::shared_ptr<FileSystem> fs = EmbeddedFS(kFiles, std::size(kFiles));
};

TEST_F(FileServerTest, EmbeddedTreeImpliesSortedFolders) {
  auto root = fs->Open(".");
  ASSERT_TRUE(root && root->dir);
  std::vector<std::string> names;
  for (auto& e : root->entries) names.push_back(e.name + (e.dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"bin/", "css/", "digits.txt", "docs/", "img/", "index.html", "sub/"}));
  EXPECT_FALSE(root->modTime);
  EXPECT_EQ(fs->Open("css/site.css")->data, "body{margin:0}");
  for (const char* bad : {"", "/css", "css/", "./css", "css/../index.html", "nope"}) {
    EXPECT_FALSE(fs->Open(bad)) << bad;
  }
  auto css = SubFS(fs, "css");
  ASSERT_TRUE(css);
  EXPECT_TRUE(css->Open("site.css"));
  EXPECT_TRUE(css->Open(".")->dir);
  EXPECT_FALSE(css->Open("../index.html"));
  EXPECT_FALSE(SubFS(fs, "nope"));
  EXPECT_FALSE(SubFS(fs, "index.html"));
}

TEST_F(FileServerTest, RedirectsToCanonicalPaths) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},
      {"/index.html?v=1", "./?v=1"},
      {"/sub/index.html", "./"},
      {"/css", "css/"},
      {"/css?x=1", "css/?x=1"},
      {"/docs/deep", "deep/"},
      {"/css/site.css/", "../site.css"},
      {"/missing/index.html", "./"},  // the redirect comes before the lookup
  };
  for (const auto& c : cases) {
    Recorder w = Get(c.target);
    EXPECT_EQ(w.code(), 301) << c.target;
    EXPECT_EQ(w.sent().Get("Location"), c.location) << c.target;
  }
}

TEST_F(FileServerTest, ServesFilesIndexesAndListings) {
  struct Case {
    const char* target;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>home</title>"},
      {"/sub/", "text/html; charset=utf-8", "<p>sub</p>"},
      {"/css/site.css", "text/css; charset=utf-8", "body{margin:0}"},
      {"/css/Print.CSS", "text/css; charset=utf-8", "body{margin:0}"},
      {"/img/logo.png", "image/png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng - 1)},
      {"/docs/readme", "text/plain; charset=utf-8", "plain words, no extension"},
      {"/bin/blob", "application/octet-stream", std::string("\x01\x02\x03\x00\xff", 5)},
      {"/docs/", "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a%20b%3F.txt\">a b?.txt</a>\n<a href=\"deep/\">deep/</a>\n<a href=\"readme\">readme</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    Recorder w = Get(c.target);
    EXPECT_EQ(w.code(), 200) << c.target;
    EXPECT_EQ(w.sent().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    // Embedded files have no time, so no Last-Modified.
    EXPECT_FALSE(w.sent().Has("Last-Modified")) << c.target;
  }
  Recorder w = Get("/digits.txt");
  EXPECT_EQ(w.sent().Get("Content-Length"), "10");
  EXPECT_EQ(w.sent().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent().Get("Cache-Control"), "no-cache");  // a good reply keeps what the route set

  Recorder head = Get("/digits.txt", {}, "HEAD");
  EXPECT_EQ(head.sent().Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, MissingFileIsPlain404WithoutCacheHeaders) {
  for (const char* target : {"/no-such-file", "/css/nope.css", "/index.html/x", "/docs/readme/x"}) {
    Recorder w = Get(target);
    EXPECT_EQ(w.code(), 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.sent().Has("Cache-Control")) << target;
  }
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=0-1,4-5", 200, "", "0123456789"},  // several ranges: the whole file
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=3-1", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    Header h;
    h.Set("Range", c.range);
    Recorder w = Get("/digits.txt", h);
    EXPECT_EQ(w.code(), c.status) << c.range;
    EXPECT_EQ(w.sent().Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body.size()));
    }
  }
}

TEST(FileServerTypes, ExtensionsAndSniffing) {
  EXPECT_EQ(TypeByExtension("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.woff2"), "font/woff2");
  EXPECT_EQ(TypeByExtension("fonts/Mono-Bold.TTF"), "font/ttf");
  EXPECT_EQ(TypeByExtension("x.map"), "application/json");
  EXPECT_EQ(TypeByExtension("favicon.ico"), "image/x-icon");
  EXPECT_EQ(TypeByExtension("noext"), "");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "");
  EXPECT_EQ(TypeByExtension("x.unknown"), "");
  struct Case {
    std::string data;
    const char* type;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<pre>x</pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"tab\tand\nnewline", "text/plain; charset=utf-8"},
      {std::string("bin\x00", 4), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.type) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + std::string(1, '\x01')), "text/plain; charset=utf-8");
}

class DiskFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-diskfs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    std::filesystem::create_directories(root / "web" / "css");
    std::ofstream(root / "web" / "app.js") << "console.log(1)";
    std::ofstream(root / "web" / "css" / "a.css") << "a{}";
    std::ofstream(root / "secret.txt") << "outside";
    // A fixed time, so the Last-Modified text is known.
    timeval times[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(utimes((root / "web" / "app.js").c_str(), times), 0);
    fs = DiskFS((root / "web").string());
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  Recorder Get(const std::string& target, const char* header = nullptr, const char* value = nullptr,
               const std::string& method = "GET") {
    Recorder w;
    Request r = NewRequest(method, target);
    if (header) r.header.Set(header, value);
    ServeFS(w, r, *fs);
    return w;
  }

  std::filesystem::path root;
  std::shared_ptr<FileSystem> fs;
};

TEST_F(DiskFsTest, OpensOnlyInsideTheRoot) {
  auto f = fs->Open("app.js");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "console.log(1)");
  EXPECT_EQ(f->modTime, 784111777);
  auto d = fs->Open(".");
  ASSERT_TRUE(d && d->dir);
  ASSERT_EQ(d->entries.size(), 2u);
  EXPECT_EQ(d->entries[0].name, "app.js");
  EXPECT_TRUE(d->entries[1].dir);
  for (const char* bad : {"../secret.txt", "css/../../secret.txt", "/etc/passwd", "missing.js", ""}) {
    EXPECT_FALSE(fs->Open(bad)) << bad;
  }
  // The request path is cleaned before the lookup, so ".." cannot climb out.
  EXPECT_EQ(Get("/../secret.txt").code(), 404);

  // Read afresh at every open.
  std::ofstream(root / "web" / "new.txt") << "fresh";
  EXPECT_EQ(Get("/new.txt").body, "fresh");
}

TEST_F(DiskFsTest, LinksAreFollowedOnlyWithinTheRoot) {
  namespace fsys = std::filesystem;
  fsys::create_symlink("../secret.txt", root / "web" / "out.txt");
  fsys::create_symlink(root / "secret.txt", root / "web" / "abs.txt");
  fsys::create_symlink(root, root / "web" / "up");
  fsys::create_symlink("app.js", root / "web" / "same.js");
  fsys::create_symlink("css", root / "web" / "style");
  // The folder itself may be reached through a link.
  fsys::create_symlink(root / "web", root / "weblink");
  auto linked = DiskFS((root / "weblink").string());
  struct Case {
    const char* name;
    std::optional<std::string> data;  // nullopt: not served
  } cases[] = {
      {"out.txt", std::nullopt}, {"abs.txt", std::nullopt},     {"up/secret.txt", std::nullopt},
      {"up", std::nullopt},      {"same.js", "console.log(1)"}, {"style/a.css", "a{}"},
  };
  for (const auto& tc : cases) {
    for (const auto* tree : {fs.get(), linked.get()}) {
      SCOPED_TRACE(std::string(tc.name) + (tree == fs.get() ? "" : " (through the linked folder)"));
      auto f = tree->Open(tc.name);
      EXPECT_EQ(f.has_value(), tc.data.has_value());
      if (f && tc.data) {
        EXPECT_EQ(f->data, *tc.data);
      }
    }
  }
  EXPECT_EQ(Get("/out.txt").code(), 404);
  EXPECT_EQ(Get("/up/secret.txt").code(), 404);
}

TEST_F(DiskFsTest, ConditionalRequestsByModificationTime) {
  const std::string mod = "Sun, 06 Nov 1994 08:49:37 GMT";
  Recorder w = Get("/app.js");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent().Get("Last-Modified"), mod);
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/javascript; charset=utf-8");

  Recorder same = Get("/app.js", "If-Modified-Since", mod.c_str());
  EXPECT_EQ(same.code(), 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.sent().Has("Content-Type"));
  EXPECT_FALSE(same.sent().Has("Content-Length"));

  EXPECT_EQ(Get("/app.js", "If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT").code(), 200);
  EXPECT_EQ(Get("/app.js", "If-Modified-Since", "not a date").code(), 200);
  // Only GET and HEAD are answered "not modified".
  EXPECT_EQ(Get("/app.js", "If-Modified-Since", mod.c_str(), "POST").code(), 200);
  EXPECT_EQ(Get("/app.js", "If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT").code(), 412);
  EXPECT_EQ(Get("/app.js", "If-Unmodified-Since", mod.c_str()).code(), 200);

  // If-Range with another date ignores the range.
  Recorder r = Get("/app.js", "Range", "bytes=0-6");
  EXPECT_EQ(r.code(), 206);
  EXPECT_EQ(r.body, "console");
  Request req = NewRequest("GET", "/app.js");
  req.header.Set("Range", "bytes=0-6");
  req.header.Set("If-Range", "Sat, 05 Nov 1994 08:49:37 GMT");
  Recorder whole;
  ServeFS(whole, req, *fs);
  EXPECT_EQ(whole.code(), 200);
  EXPECT_EQ(whole.body, "console.log(1)");
}

}  // namespace
}  // namespace juv::httpd
