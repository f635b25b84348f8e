// The feature areas of the web server, built in dependency order over the
// shared services and stopped in reverse. Only the assembly (features.cpp,
// route_table.cpp, server.cpp) includes this header.
#pragma once
#include <memory>
#include <tuple>
#include <type_traits>

#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "internal/server/features/addons/addons.h"
#include "internal/server/features/agentchat/agentchat.h"
#include "internal/server/features/agents/agents.h"
#include "internal/server/features/agentsetup/agentsetup.h"
#include "internal/server/features/agenttasks/agenttasks.h"
#include "internal/server/features/chat/chat.h"
#include "internal/server/features/cloudproxy/cloud_proxy.h"
#include "internal/server/features/codewatch/codewatch.h"
#include "internal/server/features/conversations/conversations.h"
#include "internal/server/features/cpa/cpa.h"
#include "internal/server/features/downloads/downloads.h"
#include "internal/server/features/groups/groups.h"
#include "internal/server/features/host/host.h"
#include "internal/server/features/inject/inject.h"
#include "internal/server/features/llm/llm.h"
#include "internal/server/features/projects/projects.h"
#include "internal/server/features/prompt/prompt.h"
#include "internal/server/features/qa/qa.h"
#include "internal/server/features/remote/remote.h"
#include "internal/server/features/safemode/safemode.h"
#include "internal/server/features/settings/settings.h"
#include "internal/server/features/sharechat/sharechat.h"
#include "internal/server/features/signin/signin.h"
#include "internal/server/features/tasks/tasks.h"
#include "internal/server/features/teamgate/teamgate.h"
#include "internal/server/features/terminal/terminal.h"
#include "internal/server/features/tools/tools.h"
#include "internal/server/features/transcript/conv_transcript.h"
#include "internal/server/features/turnstate/turnstate.h"
#include "internal/server/features/welcome/welcome.h"
#include "internal/server/server.h"

namespace juv::server {

class Features {
 public:
  explicit Features(Services& s);
  ~Features();
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;

  template <class F>
  F& get() {
    return *std::get<std::unique_ptr<F>>(all_);
  }
  // The host's stop of every agent session (the assembly's adapter).
  void adaptersGracefulStop();

 private:
  Services* services_;
  // The adapters that hand one area's code to another through a seam; they
  // outlive every feature.
  struct Adapters;
  std::unique_ptr<Adapters> adapters_;
  // Null objects of the seams whose features are not built yet.
  ToolKeyPlaylists noPlaylists_;
  AddonKeys noAddonKeys_;
  // Adapters of the seams over the code not moved yet.
  std::unique_ptr<ConvSessions> convSessions_;
  std::unique_ptr<ConvPrompts> convPrompts_;
  std::unique_ptr<FrameView> frameView_;
  // One slot per feature class, in construction order.
  std::tuple<std::unique_ptr<Signin>, std::unique_ptr<Settings>, std::unique_ptr<CloudProxy>, std::unique_ptr<TeamGate>,
             std::unique_ptr<Projects>, std::unique_ptr<Remote>, std::unique_ptr<Conversations>,
             std::unique_ptr<Turnstate>, std::unique_ptr<Agents>, std::unique_ptr<Addons>, std::unique_ptr<Transcript>,
             std::unique_ptr<QA>, std::unique_ptr<Prompt>, std::unique_ptr<Terminal>, std::unique_ptr<Host>,
             std::unique_ptr<AgentSetup>, std::unique_ptr<AgentChat>, std::unique_ptr<Inject>,
             std::unique_ptr<ShareChat>, std::unique_ptr<CodeCanh>, std::unique_ptr<Tasks>, std::unique_ptr<Chat>,
             std::unique_ptr<Groups>, std::unique_ptr<Cpa>, std::unique_ptr<AgentTasks>, std::unique_ptr<Welcome>,
             std::unique_ptr<Safemode>, std::unique_ptr<Downloads>, std::unique_ptr<Tools>, std::unique_ptr<LLM>>
      all_;
};

}  // namespace juv::server
