// The emulator script the program carries: its bytes, the name of this
// build's folder, and unpacking it into the configuration directory.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace juv::xv {

// The embedded xv.cjs.
std::string_view XvJS();
// First 6 bytes of the script's SHA-256 as 12 lower-case hex digits.
std::string ShaJS();

// The unpack root; by default the configuration directory joined with "xv".
void DatThuMucGoc(std::function<Result<std::string>()> fn);
Result<std::string> ThuMucGoc();

// Makes sure <root>/<ShaJS>/xv.cjs holds exactly the embedded bytes and
// returns its path; a differing copy is replaced through "xv.cjs.tmp".
Result<std::string> BungRa();
// Removes every sub-folder of root other than this build's; errors ignored.
void DonBanCu(const std::string& root);

}  // namespace juv::xv
