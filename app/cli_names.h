// Usage names of command-line runs, and the fixed tables the command line
// reads. All are built once and read-only afterwards (except cliTenGA, set
// once per run by the dispatcher).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace juv::app {

// Usage name of this run; empty until the dispatcher sets it.
extern std::string cliTenGA;

// Usage name of a run from its arguments (program name excluded): "" for no
// arguments, "help" for "--help"/"-h", a table name, optionally followed by
// a blank and a counted sub-command, else "khac".
std::string tenGA(const std::vector<std::string>& args);

// Guide key of a help-only name (already lower-cased), nullopt when none.
std::optional<std::string_view> helpOnlyKey(std::string_view name);

// The remote messenger sub-commands that follow "vavo".
bool laVavoXaLenh(std::string_view word);

// Terminal control sequences removed from an add-on's help text.
const re2::RE2& reMaDieuKhien();

}  // namespace juv::app
