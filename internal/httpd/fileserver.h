// Read-only file trees (embedded or a folder on disk) and a static file
// server over them with the behaviour browsers expect: content types,
// single ranges, conditional requests by modification time, folder index
// pages and listings, and the "/index.html" → "./" redirect.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpd/http.h"

namespace juv::httpd {

struct FsEntry {
  std::string name;
  bool dir = false;
};

struct FsNode {
  bool dir = false;
  std::string data;                // file content
  std::vector<FsEntry> entries;    // folder entries, sorted by name
  std::optional<int64_t> modTime;  // Unix seconds; none for embedded files
};

// Names are slash-separated, relative, clean; "." is the root.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::optional<FsNode> Open(const std::string& name) const = 0;
};

// Embedded tree from (path, bytes) pairs; folders are implied by the paths.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};
std::shared_ptr<FileSystem> EmbeddedFS(const EmbeddedFile* files, size_t n);
// Sub-tree of another tree (like fs.Sub); nullptr when dir does not exist.
std::shared_ptr<FileSystem> SubFS(std::shared_ptr<FileSystem> fs, const std::string& dir);
// Folder on disk, read afresh at every Open.
std::shared_ptr<FileSystem> DiskFS(const std::string& root);

// Content type from a file name's extension ("" when unknown).
std::string TypeByExtension(const std::string& name);
// Content type from the first bytes of a file.
std::string SniffContentType(std::string_view data);

// Serves the file named by the (already cleaned) request path from fs.
void ServeFS(ResponseWriter& w, Request& r, const FileSystem& fs);
// Serves one node's content as a file with conditional and range handling.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name, const FsNode& node);

}  // namespace juv::httpd
