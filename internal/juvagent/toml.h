// Just enough TOML for appending one table to a file the agent program owns.
#pragma once
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::juvagent {

// One key path the document defines: a table header (value false) or a key
// with a value (value true), keys decoded.
struct TomlPath {
  std::vector<std::string> keys;
  bool value = false;
};

// The text as a double-quoted basic string that TOML and JSON both read:
// quote, backslash and every control character escaped. Error for text that
// is not valid UTF-8 (neither format can hold it).
Result<std::string> tomlQuote(const std::string& s);

// Whether the text is a well-formed TOML document as far as its structure
// goes (tables, keys, values, strings, arrays, comments); fills the key
// paths it defines when asked.
bool tomlDocHopLe(const std::string& text, std::vector<TomlPath>* paths = nullptr);

// Whether a table at want exists already or cannot be added: some path lies
// at or below it, or a value (an inline table, say) sits above it.
bool tomlDefines(const std::vector<TomlPath>& paths, const std::vector<std::string>& want);

}  // namespace juv::juvagent
