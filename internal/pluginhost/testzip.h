// Zip packages made by tests: a list of (path, content) entries in order.
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace juv::pluginhost::testing {

struct ZipEntry {
  std::string path;
  std::string data;
};

inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& z : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(z.data.size()));
    archive_write_header(a, e);
    archive_write_data(a, z.data.data(), z.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace juv::pluginhost::testing
