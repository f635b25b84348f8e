// Small text helpers shared by the session code.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace juv::agentspawn {

// White space at both ends removed (ASCII white space).
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view p);
bool EndsWith(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view needle);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Unicode code points of UTF-8 text (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The last n code points.
std::string LastRunes(std::string_view s, size_t n);
// "…" and the last n code points when the text holds more than n, else the text.
std::string CutFront(std::string_view s, size_t n);
// The last n bytes; continuation bytes left at the front by the cut become
// one replacement character.
std::string LastBytesUTF8(std::string_view s, size_t n);

}  // namespace juv::agentspawn
