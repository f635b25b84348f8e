// Key names and text items turned into the bytes a terminal program expects
// (the query answers are gotmux::AnswerQueries).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::agentspawn {

// The allowed key names, in table order.
extern const std::array<std::string_view, 27> Keys;
constexpr size_t MaxPhimMotLan = 200;

inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

// Bytes of a name of Keys spelled exactly as in the table; nullopt otherwise.
std::optional<std::string> KeyBytes(std::string_view name, bool appCursor);
// Every paste-end marker removed, repeatedly (removing one may join the
// halves of another), so pasted text can never end the paste and type keys.
std::string BoDauKetDan(std::string text);
// raw: unchanged; bracketed: between the paste markers (markers inside
// removed); else "\n" becomes "\r".
std::string TextBytes(std::string_view text, bool raw, bool bracketed);
// One byte string per item ("text:…", "paste:…" or a key name, case and
// spaces folded); on any error nothing is returned.
Result<std::vector<std::string>> DichPhim(const std::vector<std::string>& items, bool appCursor);

}  // namespace juv::agentspawn
