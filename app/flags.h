// Host flags, parsed the way the host has always read them: one or two
// leading dashes, "-name=value" or "-name value", switches without a value,
// parsing stops at the first argument that is not a flag.
#pragma once
#include <string>
#include <vector>

namespace juv::app {

struct HostFlags {
  long long port = 8765;
  std::string host = "auto";
  bool noBrowser = false;
  std::string pluginsDir;
  std::string webDir;
};

struct FlagParse {
  enum Outcome { kOk, kHelp, kError } outcome = kOk;
  std::string error;  // first line printed before the usage on kError
  HostFlags flags;
};

FlagParse ParseHostFlags(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace juv::app
