// The shared steps of every program the host installs by itself: one archive
// fetched into a temporary file with progress, its digest, and a "flat"
// unpacking into a fresh folder that lets no entry land outside it.
#pragma once
#include <functional>
#include <string>

#include "internal/base/result.h"

namespace juv::installkit {

// (percentage 0..100, label); an empty one reports nothing.
using Progress = std::function<void(int pct, const std::string& label)>;
void noop(int, const std::string&);

inline constexpr int kTaiLo = 5, kTaiHi = 80;

// GET url into the open file descriptor within 600 s (redirects followed);
// "HTTP %d" for a status other than 200. Transfer steps carry label.
Status download(const std::string& url, int fd, const Progress& progress, const std::string& label);
Result<std::string> fileSHA256(const std::string& path);
inline Result<std::string> fileSHA256Hex(const std::string& path) { return fileSHA256(path); }

// Regular files, folders and checked symbolic links land; hard links,
// devices and other kinds never do; no entry is written through a link.
Status extractTarGzFlat(const std::string& archive, const std::string& target);
Status extractZipFlat(const std::string& archive, const std::string& target);
// Lifts the contents of a lone sub-folder one level up.
void flattenSingleSubdir(const std::string& folder);
// A link from an archive must stay inside target.
Status kiemSymlinkTrongRoot(const std::string& target, const std::string& linkPath, const std::string& linkText);
Status copyFile(const std::string& from, const std::string& to);
// The first regular file named exactly name below folder, in lexical order; "" when none.
std::string findNamedFile(const std::string& folder, const std::string& name);

}  // namespace juv::installkit
