// Session arguments that an add-on declares for its command-line agent. They
// end up on another program's command line, so only a narrow grammar passes:
// whole-element placeholders, flags of a fixed shape and plain values right
// after a flag, with banned flag names and banned file suffixes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::agents {

struct PhienKhai {
  std::vector<std::string> NewArgs;     // at most 12, placeholders allowed
  std::vector<std::string> ResumeArgs;  // at most 12, needs {{SID}} or {{CONV}}
  std::vector<std::string> BypassArgs;  // at most 4, no placeholders, starts with a flag
  std::string NodeMin;                  // "22" or "22.13"; "" when none

  // Anything declared at all.
  bool Co() const;
  // The agent says how its sessions start.
  bool CoPhien() const;
};

inline constexpr std::string_view kPhSID = "{{SID}}";
inline constexpr std::string_view kPhConv = "{{CONV}}";

// The whole check; the first failure's text.
Status KiemPhien(const PhienKhai& p);

struct NodeMinVersion {
  int major = 0;
  int minor = 0;
};
Result<NodeMinVersion> PhanTichNodeMin(const std::string& s);

// An id cut down to what may stand on a command line: ASCII letters, digits,
// ".", "_" and "-", at most 64 bytes, starting with a letter or digit; "" when
// nothing usable remains.
std::string LocGiaTri(std::string_view s);

// The template with its whole-element placeholders replaced.
Result<std::vector<std::string>> DungArgs(const std::vector<std::string>& tmpl, const std::string& sid,
                                          const std::string& conv);

// Pieces of the check.
bool laCo(const std::string& s);
std::string chuanTen(std::string_view s);
bool camTen(const std::string& normalised);
bool coPH(const std::string& s);

}  // namespace juv::agents
