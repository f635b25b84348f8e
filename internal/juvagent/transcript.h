// Reading the session stores that outside agent programs keep on disk
// (JSON-lines files, SQLite databases) as an ordered list of question and
// answer turns, with tool traffic, reasoning and injected blocks left out.
// The agents' files are only ever read.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace juv::juvagent {

// The two role labels; callers compare them byte for byte.
inline constexpr std::string_view kVaiNguoiDung = "Người dùng";
inline constexpr std::string_view kVaiTroLy = "Trợ lý";

// One turn: a user prompt or an assistant answer, trimmed, never empty.
struct Luot {
  std::string Vai;
  std::string Noi;
  bool operator==(const Luot&) const = default;
};
void to_json(nlohmann::json& j, const Luot& l);
void to_json(nlohmann::ordered_json& j, const Luot& l);

// What a reader gives back: the turns, oldest first, the store's size as
// the reader measures it (callers pass it back as fromByte to learn whether
// anything changed), and an error that may come together with turns.
struct DocLuot {
  std::vector<Luot> luot;
  int64_t size = 0;
  std::optional<Error> loi;
  bool ok() const { return !loi.has_value(); }
};

// Reads one session store. path ending in ".db" (any case) is a database:
// OpenCode's for "opencode", Hermes' for "hermes", Cursor's blob store for
// every other agent; sid picks the session in the databases that hold many.
// Anything else is a JSON-lines file. fromByte 0 reads the whole store.
DocLuot ReadTranscriptLuot(const std::string& agentID, const std::string& path, const std::string& sid,
                           int64_t fromByte);

// The same as ReadTranscriptLuot for databases (read whole, never cached);
// for JSON-lines files the newest turns from a per-file tail cache that
// reads only what was appended since the last call. At least nLuot turns
// come back whenever the examined end of the file holds that many.
DocLuot ReadTranscriptDuoi(const std::string& agentID, const std::string& path, const std::string& sid, int nLuot);

// An assistant text without time stamps, system notifications and machine
// blocks, trimmed.
std::string LocLoiTroLy(std::string_view text);

// One JSON-lines record to (role label, text); two empty texts when the
// record is not a user or assistant turn.
std::pair<std::string, std::string> bocDongNhatKy(std::string_view line);

// Pieces of the above, exposed for their own tests.
std::string bocNoiDung(const nlohmann::json& content);
std::string goKhoiMay(std::string_view text);
std::string goVoCursor(std::string_view text);
std::string bocGoiNhiPhan(std::string_view record);
bool laChuDocDuoc(std::string_view text);
void themLoiConThieu(std::vector<Luot>& luot, const std::vector<std::string>& tho);

// The per-format readers.
DocLuot docTranscriptJSONL(const std::string& path, int64_t fromByte);
DocLuot docTranscriptSQLite(const std::string& path, int64_t fromByte);
DocLuot docTranscriptOpencode(const std::string& path, const std::string& sid, int64_t fromByte);
DocLuot docTranscriptHermes(const std::string& path, const std::string& sid, int64_t fromByte);

// Counters of the tail cache's entry for a path, for tests: range reads
// made and bytes read by them; (-1, -1) when the path has no entry.
std::pair<int64_t, int64_t> duoiThongKe(const std::string& path);

}  // namespace juv::juvagent
