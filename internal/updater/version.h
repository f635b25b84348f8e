// The running program's version and the version order used everywhere.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace juv::updater {

extern const std::string HostVersion;

// Numbers of a version cut at the first "-" or "+", split at ".", each part
// read by its leading digits (none: 0); a leading "v" reads as 0 too.
std::vector<long long> ParseSemver(std::string_view v);
// -1, 0 or 1; missing parts count 0.
int SemverCmp(std::string_view a, std::string_view b);

}  // namespace juv::updater
