// Argument lists of one-shot (headless) agent runs, built from the flag
// profiles of the agent programs.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace juv::agentwrapper {

struct HeadlessOpts {
  std::string Prompt;
  std::string SessionID;  // "" for a new session
  bool Stream = false;
};

// The persona's one-shot pi run; installed by the persona code at start-up.
using PiHeadlessFn = std::function<std::vector<std::string>(const std::string& agentID, const std::string& prompt,
                                                            bool stream, const std::string& sid)>;
void SetPiHeadlessArgs(PiHeadlessFn fn);

// nullopt when the agent has no one-shot configuration.
std::optional<std::vector<std::string>> HeadlessArgs(const std::string& agentID, const HeadlessOpts& o);

}  // namespace juv::agentwrapper
