// The stop-hook command line the host writes into agent programs'
// configurations, and the small JSON-object file functions every hook writer
// uses to replace the host's own older entries without touching the user's.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::server {

// Markers of the host's entries: the current command and the older curl form.
inline constexpr const char* kMarkerHook = "task done --hook";
inline constexpr const char* kMarkerStopURL = "/api/agent-task/stop";

// A path a POSIX shell reads as one word without quoting.
bool winSafeExec(const std::string& path);
// The path as one shell word: bare when winSafeExec, else in single quotes
// ('\'' for a quote); "" for a blank path or one with a control byte.
std::string quoteExecPathFor(const std::string& path);
// The stop hook for the program at exe: the quoted path and " task done
// --hook"; the curl form with url when exe is blank; "" when exe cannot be
// quoted safely (callers then write nothing).
std::string stopHookCommandFor(const std::string& exe, const std::string& url);
// The same for this program (read from /proc/self/exe).
std::string stopHookCommand(const std::string& url);
// The stop hook as an argument list; none for a blank path or one with a
// control byte.
std::optional<std::vector<std::string>> stopHookArgvFor(const std::string& exe);
std::optional<std::vector<std::string>> stopHookArgv();
// Claude Code's hook handler for a command.
nlohmann::json claudeHookHandlerFor(const std::string& command);

// One JSON object from path: {} when the file is missing or blank or holds
// null; an error when it cannot be read or is not one JSON object.
Result<nlohmann::json> readJSONObject(const std::string& path);
// Writes obj with sorted keys, two-space indentation and a final line feed,
// whole to a temporary sibling renamed over the file a link points at; an
// existing file keeps its mode, a new one gets 0644.
Status writeJSONObject(const std::string& path, const nlohmann::json& obj);

// The entries whose JSON text does not contain marker (entries that cannot
// be encoded stay), and the same after dropping the older curl form.
nlohmann::json filterOutMarkerOne(const nlohmann::json& list, const std::string& marker);
nlohmann::json filterOutMarker(const nlohmann::json& list, const std::string& marker);

// The host's entry last in .cursor/hooks.json under folder, with the stop
// hook of exe (this program when exe is nullopt).
Status writeCursorStopHook(const std::string& folder, const std::string& url,
                           const std::optional<std::string>& exe = std::nullopt);

// The OpenCode configuration file that only host-started sessions read.
std::string opencodeHostConfigPath();
// Grants a host-driven OpenCode session the tool permissions it needs in
// path; keys already present keep their values, and an unreadable or
// unparsable file is left alone. Returns whether it wrote.
Result<bool> ensureOpencodePermissionAt(const std::string& path);
// The same for opencodeHostConfigPath(), failures logged.
void ensureOpencodePermission();

}  // namespace juv::server
