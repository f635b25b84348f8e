// One process-wide logger: lines on standard error, each prefixed with the local
// date and time ("2006/01/02 15:04:05 ").
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace juv::logx {

void Line(std::string_view text);
// Every later line shows this secret as "***"; called once at start.
void MaskInLogs(std::string secret);
[[noreturn]] void FatalLine(std::string_view text);
// Local time as "YYYY/MM/DD HH:MM:SS".
std::string Stamp();

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  Line(fmt::format(f, std::forward<A>(a)...));
}

// Logs the message and ends the process with code 1 at once (no deferred clean-up).
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  FatalLine(fmt::format(f, std::forward<A>(a)...));
}

// %q of the log formats: a text in double quotes with escapes.
std::string Quote(std::string_view s);

}  // namespace juv::logx
