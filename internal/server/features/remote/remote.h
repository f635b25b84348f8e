// Remote inject: a chat opened to prompts from the owner's other machines
// and collaborators. Its record lives in the owner's cloud settings
// document; the chat is registered with the cloud relay, which issues its
// relay token and sees it live only while its agent runs. The settings
// routes show the record with a ready-made command others paste.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/cloudcore.h"
#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/server/core/remote_inject.h"
#include "internal/server/core/route.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

// Quoting of one argument for sh, PowerShell and cmd.
std::string remoteArgSh(const std::string& s);
std::string remoteArgPS(const std::string& s);
std::string remoteArgCmd(const std::string& s);
// The ten-line text others paste to hand work to the chat.
std::string remoteInjectSampleTextRemoteSh(const std::string& agent, const std::string& device,
                                           const std::string& title, const std::string& project,
                                           const std::string& token);
// The configuration folder's bin (where the remote shim lives) and the shim.
Result<std::string> remoteSendBinDir();
Result<std::string> remoteSendScriptPath();

struct RemoteSeams {
  TeamRights* teams = &TeamRights::none();
  // The folder each chat's agent was last started in.
  ConvPrompts* convs = nullptr;
  ChatPairings* pairings = &ChatPairings::none();
};

class Remote final : public ConvRelay, public TaskTimings, public RemoteInjects {
 public:
  Remote(Services& s, RemoteSeams seams);

  void handleGetRemoteInject(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleSetRemoteInject(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);

  // The owner's settings document (an empty object when the cloud has none).
  Result<nlohmann::json> loadSettingsRoot();
  // The chat's record, the defaults when it has none.
  Result<RemoteInjectConfig> getRemoteInjectConfig(int64_t conv) override;
  Status setRemoteInjectConfig(int64_t conv, RemoteInjectConfig c) override;
  Result<Registered> cloudRegisterRemoteRelay(int64_t conv, const std::vector<std::string>& collab, int64_t maxWaitSec,
                                              bool enabled) override;
  // Registers an enabled chat again with enabled = live; errors ignored.
  void relaySetLive(int64_t conv, bool live);
  void setLive(int64_t conv, bool live) override { relaySetLive(conv, live); }
  // The chat's timing from its record; the defaults when it cannot be read.
  TaskTiming taskTiming(int64_t conv) override;
  // Stores every enabled chat disabled (tokens kept) and tells the cloud.
  void disableAllRemoteInject();
  // The chat whose stored relay token is token; 0 when none.
  int64_t findLocalConvByRelayToken(const std::string& token) override;
  // Marks the listed chats whose record is enabled; never clears the flag.
  void enrichConversationsRemoteInject(std::vector<auth::Conversation>& list);
  nlohmann::ordered_json remoteInjectMeta(int64_t conv, const RemoteInjectConfig& c);

  struct Labels {
    std::string agent, device, title;
  };
  Labels remotePromptLabels(int64_t conv);
  std::string convCwd(int64_t conv);

 private:
  std::string projectName(int64_t conv);

  Services& s_;
  RemoteSeams seams_;
};

}  // namespace juv::server
