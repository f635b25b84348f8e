// The welcome chat of a new owner: with no project yet, a first project
// with one chat whose agent introduces the host by itself.
#pragma once
#include <string>

#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

inline constexpr const char* kWelcomeAgent = "opencode";
inline constexpr const char* kWelcomeProject = "Tìm hiểu JUV";
inline constexpr const char* kWelcomeTitle = "Tính năng cơ bản của JUV";
// The host's built-in prompt, used when the cloud holds none.
extern const char* const kWelcomePromptBuiltin;

class Welcome {
 public:
  // juvBin: the host program's path, put in for "{{JUV_BIN}}".
  Welcome(Services& s, ConvInjector& inject, std::string juvBin);
  ~Welcome();
  Welcome(const Welcome&) = delete;
  Welcome& operator=(const Welcome&) = delete;
  void stop();

  // maybeSeedWelcomeChat in a background task.
  void seedInBackground();
  void maybeSeedWelcomeChat();
  bool welcomeAgentReady();
  std::string welcomePrompt();

 private:
  Services& s_;
  ConvInjector& inject_;
  std::string juvBin_;
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
