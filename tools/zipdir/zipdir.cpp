// juv_zipdir: build-time packer of one add-on folder.
//
//   juv_zipdir OUT.zip FOLDER
//
// manifest.json is the first entry (the readers stop at the first entry of
// that name); the other files follow in byte order of their paths. Times
// are fixed so the same folder always gives the same bytes.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr time_t kFixedTime = 1704067200;  // 2024-01-01 00:00:00 UTC

bool addFile(archive* a, const std::string& name, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e, kFixedTime, 0);
  bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
            archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  archive_entry_free(e);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: juv_zipdir OUT.zip FOLDER\n";
    return 2;
  }
  const fs::path root = argv[2];
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).generic_string();
    if (rel == "manifest.json" || rel.empty() || rel[0] == '.' || rel.find("/.") != std::string::npos) continue;
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  if (!fs::exists(root / "manifest.json")) {
    std::cerr << "juv_zipdir: " << root << " has no manifest.json\n";
    return 1;
  }
  names.insert(names.begin(), "manifest.json");

  const std::string tmp = std::string(argv[1]) + ".tmp";
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK) {
    std::cerr << "juv_zipdir: " << archive_error_string(a) << "\n";
    archive_write_free(a);
    return 1;
  }
  for (const auto& n : names) {
    if (!addFile(a, n, root / n)) {
      std::cerr << "juv_zipdir: cannot pack " << n << ": " << (archive_error_string(a) ? archive_error_string(a) : "")
                << "\n";
      archive_write_free(a);
      return 1;
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  std::error_code ec;
  fs::rename(tmp, argv[1], ec);
  if (ec) {
    std::cerr << "juv_zipdir: " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
