#include "internal/httpd/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

namespace juv::httpd {
namespace {

// A name as the trees accept it: relative, slash-separated, no "." or ".."
// element, no empty element; "." alone is the root.
bool ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  for (;;) {
    size_t i = name.find('/');
    std::string_view elem = name.substr(0, i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (i == std::string_view::npos) return true;
    name.remove_prefix(i + 1);
  }
}

std::string ParentOf(const std::string& name) {
  size_t i = name.rfind('/');
  return i == std::string::npos ? "." : name.substr(0, i);
}

std::string BaseOf(const std::string& name) {
  size_t i = name.rfind('/');
  return i == std::string::npos ? name : name.substr(i + 1);
}

class EmbeddedTree : public FileSystem {
 public:
  EmbeddedTree(const EmbeddedFile* files, size_t n) {
    items_["."].dir = true;
    for (size_t i = 0; i < n; ++i) {
      std::string name = PathClean(files[i].path);
      while (!name.empty() && name[0] == '/') name.erase(0, 1);
      if (!ValidName(name) || name == "." || items_.count(name)) continue;
      if (!AddFolders(ParentOf(name))) continue;
      Item& it = items_[name];
      it.data = std::string_view(reinterpret_cast<const char*>(files[i].data), files[i].size);
      entries_[ParentOf(name)].insert({BaseOf(name), false});
    }
  }

  std::optional<FsNode> Open(const std::string& name) const override {
    auto it = items_.find(name);
    if (!ValidName(name) || it == items_.end()) return std::nullopt;
    FsNode node;
    node.dir = it->second.dir;
    if (node.dir) {
      if (auto e = entries_.find(name); e != entries_.end()) {
        for (auto& [entry, isDir] : e->second) node.entries.push_back({entry, isDir});
      }
    } else {
      node.data = std::string(it->second.data);
    }
    return node;
  }

 private:
  struct Item {
    bool dir = false;
    std::string_view data;
  };

  // Makes the folder and those above it; false when a file stands in the way.
  bool AddFolders(const std::string& dir) {
    if (dir == ".") return true;
    if (auto it = items_.find(dir); it != items_.end()) return it->second.dir;
    if (!AddFolders(ParentOf(dir))) return false;
    items_[dir].dir = true;
    entries_[ParentOf(dir)].insert({BaseOf(dir), true});
    return true;
  }

  std::map<std::string, Item> items_;
  std::map<std::string, std::set<std::pair<std::string, bool>>> entries_;
};

class SubTree : public FileSystem {
 public:
  SubTree(std::shared_ptr<FileSystem> fs, std::string dir) : fs_(std::move(fs)), dir_(std::move(dir)) {}
  std::optional<FsNode> Open(const std::string& name) const override {
    if (!ValidName(name)) return std::nullopt;
    return fs_->Open(name == "." ? dir_ : dir_ + "/" + name);
  }

 private:
  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
};

class DiskTree : public FileSystem {
 public:
  explicit DiskTree(std::string root) : root_(std::move(root)) {}

  // Only what lies inside the folder once every link is followed: a link
  // that leads out of it is served as missing.
  std::optional<FsNode> Open(const std::string& name) const override {
    if (!ValidName(name)) return std::nullopt;
    auto root = RealPath(root_);
    if (!root) return std::nullopt;
    std::string full = name == "." ? *root : *root + "/" + name;
    auto real = RealPath(full);
    if (!real || !Inside(*root, *real)) return std::nullopt;
    // O_NONBLOCK: opening a pipe must not wait for a writer.
    int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // A link swapped in after the check still cannot lead out.
    auto opened = RealPath("/proc/self/fd/" + std::to_string(fd));
    struct stat st {};
    if (!opened || !Inside(*root, *opened) || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    FsNode node;
    node.modTime = int64_t(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      node.dir = true;
      if (!ReadFolder(*real, node.entries)) return std::nullopt;
      return node;
    }
    // Only plain files: a pipe or a device would block or never end.
    bool ok = S_ISREG(st.st_mode) && ReadFile(fd, node.data);
    ::close(fd);
    if (!ok) return std::nullopt;
    return node;
  }

 private:
  static std::optional<std::string> RealPath(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out(r);
    ::free(r);
    return out;
  }

  static bool Inside(const std::string& root, const std::string& path) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
  }

  static bool ReadFolder(const std::string& path, std::vector<FsEntry>& out) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      bool dir = ::stat((path + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      out.push_back({n, dir});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
    return true;
  }

  static bool ReadFile(int fd, std::string& out) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    return true;
  }

  std::string root_;
};

struct TypeRow {
  const char* ext;
  const char* type;
};

constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool IsSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML signature: the tag (upper case here), matched without regard to
// case after leading white space, and followed by a space or ">".
bool MatchesHTML(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) ++i;
  data.remove_prefix(i);
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char b = data[k];
    if (sig[k] >= 'A' && sig[k] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(sig[k])) return false;
  }
  char end = data[sig.size()];
  return end == ' ' || end == '>';
}

// Byte ranges of a "Range" header, resolved against the size.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kNone, kOk, kInvalid, kNoOverlap };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

RangeResult ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeResult::kNone;
  if (!StartsWith(s, "bytes=")) return RangeResult::kInvalid;
  s.remove_prefix(6);
  bool noOverlap = false;
  for (size_t pos = 0; pos <= s.size();) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view ra = Trim(s.substr(pos, comma - pos));
    pos = comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view a = Trim(ra.substr(0, dash)), b = Trim(ra.substr(dash + 1));
    ByteRange r;
    int64_t v = 0;
    if (a.empty()) {
      // "-n": the last n bytes.
      if (!ParseInt(b, v)) return RangeResult::kInvalid;
      r.start = size - std::min(v, size);
      r.length = size - r.start;
    } else {
      if (!ParseInt(a, v)) return RangeResult::kInvalid;
      r.start = v;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e = 0;
        if (!ParseInt(b, e) || r.start > e) return RangeResult::kInvalid;
        r.length = std::min(e, size - 1) - r.start + 1;
      }
    }
    // A range that starts past the end (or asks for no bytes) covers nothing.
    if (r.start >= size || r.length <= 0) {
      noOverlap = true;
      continue;
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeResult::kNoOverlap;
  return out.empty() ? RangeResult::kNone : RangeResult::kOk;
}

bool HasModTime(const FsNode& node) { return node.modTime && *node.modTime != 0; }

void SetLastModified(ResponseWriter& w, const FsNode& node) {
  if (HasModTime(node)) w.header().Set("Last-Modified", FormatHTTPDate(*node.modTime));
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// If-Modified-Since: true when the copy the client holds is current.
bool NotModifiedSince(const Request& r, const FsNode& node) {
  if (!IsGetOrHead(r) || !HasModTime(node)) return false;
  auto t = ParseHTTPDate(r.header.Get("If-Modified-Since"));
  return t && *node.modTime <= *t;
}

// If-Unmodified-Since: true when the file changed after the given time.
bool ModifiedSince(const Request& r, const FsNode& node) {
  if (!HasModTime(node)) return false;
  auto t = ParseHTTPDate(r.header.Get("If-Unmodified-Since"));
  return t && *node.modTime > *t;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Location relative to the request, as a browser resolves it; the query stays.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string to) {
  if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
  w.header().Set("Location", to);
  w.WriteHeader(301);
}

void ServeListing(ResponseWriter& w, const FsNode& node) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FsEntry& e : node.entries) {
    std::string name = e.name + (e.dir ? "/" : "");
    std::string href = EscapePath(name);
    // A colon before any slash would read as a URL scheme.
    if (size_t colon = href.find(':'); colon != std::string::npos && href.find('/') > colon) {
      href = "./" + href;
    }
    out += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

}  // namespace

std::shared_ptr<FileSystem> EmbeddedFS(const EmbeddedFile* files, size_t n) {
  return std::make_shared<EmbeddedTree>(files, n);
}

std::shared_ptr<FileSystem> SubFS(std::shared_ptr<FileSystem> fs, const std::string& dir) {
  if (!fs || !ValidName(dir)) return nullptr;
  if (dir == ".") return fs;
  auto node = fs->Open(dir);
  if (!node || !node->dir) return nullptr;
  return std::make_shared<SubTree>(std::move(fs), dir);
}

std::shared_ptr<FileSystem> DiskFS(const std::string& root) { return std::make_shared<DiskTree>(root); }

std::string TypeByExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const TypeRow& row : kTypes) {
    if (ext == row.ext) return row.type;
  }
  return "";
}

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  static constexpr const char* kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* sig : kHTML) {
    if (MatchesHTML(data, sig)) return "text/html; charset=utf-8";
  }
  {
    std::string_view t = data;
    while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
    if (StartsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  }
  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  static const Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const Exact& e : kExact) {
    if (StartsWith(data, e.prefix)) return e.type;
  }
  if (data.size() >= 14 && StartsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (unsigned char b : data) {
    bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(ResponseWriter& w, Request& r, const std::string& name, const FsNode& node) {
  if (node.dir) {
    if (NotModifiedSince(r, node)) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, node);
    ServeListing(w, node);
    return;
  }
  SetLastModified(w, node);
  if (ModifiedSince(r, node)) {
    w.WriteHeader(412);
    return;
  }
  if (NotModifiedSince(r, node)) {
    WriteNotModified(w);
    return;
  }
  std::string rangeHeader = r.header.Get("Range");
  if (!rangeHeader.empty() && r.header.Has("If-Range")) {
    // Only a date can match: this server sends no entity tags.
    auto t = ParseHTTPDate(r.header.Get("If-Range"));
    if (!t || !HasModTime(node) || *t != *node.modTime) rangeHeader.clear();
  }

  Header& h = w.header();
  if (!h.Has("Content-Type")) {
    std::string type = TypeByExtension(name);
    h.Set("Content-Type", type.empty() ? SniffContentType(node.data) : type);
  }

  const int64_t size = int64_t(node.data.size());
  std::vector<ByteRange> ranges;
  switch (ParseRange(rangeHeader, size, ranges)) {
    case RangeResult::kNone:
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        // Clients that always ask for a range get the empty file.
        ranges.clear();
        break;
      }
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeResult::kInvalid:
      Error(w, "invalid range", 416);
      return;
  }

  int status = 200;
  ByteRange send{0, size};
  // Several ranges would need a multipart reply; the whole file serves as well.
  if (ranges.size() == 1) {
    send = ranges[0];
    status = 206;
    h.Set("Content-Range", "bytes " + std::to_string(send.start) + "-" + std::to_string(send.start + send.length - 1) +
                               "/" + std::to_string(size));
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send.length));
  w.WriteHeader(status);
  if (r.method != "HEAD") {
    w.Write(std::string_view(node.data).substr(size_t(send.start), size_t(send.length)));
  }
}

void ServeFS(ResponseWriter& w, Request& r, const FileSystem& fs) {
  if (r.path.empty() || r.path[0] != '/') r.path = "/" + r.path;
  const std::string& url = r.path;

  // Pages link "./" rather than "index.html", so there is one address per page.
  constexpr std::string_view kIndex = "/index.html";
  if (url.size() >= kIndex.size() && url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    LocalRedirect(w, r, "./");
    return;
  }

  std::string clean = PathClean(url);
  std::string name = clean == "/" ? "." : clean.substr(1);
  auto node = fs.Open(name);
  if (!node) {
    Error(w, "404 page not found", 404);
    return;
  }
  std::string base = BaseOf(clean);
  if (node->dir && url.back() != '/') {
    LocalRedirect(w, r, EscapePath(base) + "/");
    return;
  }
  if (!node->dir && url.back() == '/') {
    LocalRedirect(w, r, "../" + EscapePath(base));
    return;
  }
  if (node->dir) {
    std::string index = (name == "." ? "" : name + "/") + "index.html";
    if (auto page = fs.Open(index); page && !page->dir) {
      ServeContent(w, r, "index.html", *page);
      return;
    }
  }
  ServeContent(w, r, base, *node);
}

}  // namespace juv::httpd
