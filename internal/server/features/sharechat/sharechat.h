// The receiving side of share-chat: every 10 s the host claims the prompts
// the owner's other machines filed in the cloud for its chats and types each
// into its chat. A prompt whose typing fails is kept on disk and tried again
// on later passes for a day, since the cloud hands it out only once.
#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

inline constexpr std::chrono::seconds kShareChatTick{10};
inline constexpr std::chrono::hours kShareChatGiuToiDa{24};
inline constexpr const char* kShareChatChoFile = "share-chat-cho.json";

// A delivery as the cloud hands it out; claimedAt (Unix seconds) is set
// when it is kept for another try.
struct ShareChatCho {
  std::string id, targetKey, prompt;
  int64_t claimedAt = 0;
};
Result<std::vector<ShareChatCho>> parseShareChatClaimResponse(const std::string& body);
// Claims every delivery for device; the cloud marks them applied.
Result<std::vector<ShareChatCho>> shareChatCloudClaim(const std::string& token, const std::string& device);

class ShareChat {
 public:
  // device: this machine's id.
  ShareChat(Services& s, ConvInjector& inject, AgentChatLink& chat, std::string device);
  ~ShareChat();
  ShareChat(const ShareChat&) = delete;
  ShareChat& operator=(const ShareChat&) = delete;

  // Starts the poller (once); stop joins it.
  void startShareChatRemotePoller();
  void stop();
  // One pass: the kept deliveries, then a claim.
  void pollShareChatRemoteDeliveries();

 private:
  // Types one delivery; false when it failed for a reason worth another try.
  bool tiem(const std::string& id, const std::string& key, const std::string& prompt, bool first);

  Services& s_;
  ConvInjector& inject_;
  AgentChatLink& chat_;
  std::string device_;
  bool started_ = false;
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
