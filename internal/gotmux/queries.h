// Terminal queries a program may send that the host answers itself.
#pragma once
#include <string>
#include <string_view>

namespace juv::gotmux {

// Answers every focus-reporting switch-on, cursor position, device status
// and primary device attributes request in tail+data that ends after the
// old tail, in the order of the requests (row and column are 0-based).
// tail is the caller's carry-over and keeps the last 7 bytes, so a request
// split across two calls is answered once, by the second.
std::string AnswerQueries(std::string_view data, std::string& tail, int row, int column);

constexpr std::string_view kFocusOut = "\x1b[O";

}  // namespace juv::gotmux
