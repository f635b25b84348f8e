#include "internal/server/features/sharechat/sharechat.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

int64_t bayGio() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::string> choPath() {
  auto d = config::Dir();
  if (!d.ok()) return d.error();
  return (std::filesystem::path(*d) / kShareChatChoFile).string();
}

// The kept deliveries; an unreadable file is an error (and is kept).
Result<std::vector<ShareChatCho>> docCho(const std::string& path) {
  std::vector<ShareChatCho> out;
  if (!fsx::CoFile(path)) return out;
  auto raw = fsx::DocFile(path);
  if (!raw.ok()) return raw.error();
  try {
    auto j = nlohmann::json::parse(*raw);
    for (const auto& e : j.at("deliveries")) {
      out.push_back({e.at("id").get<std::string>(), e.at("target_key").get<std::string>(),
                     e.at("prompt").get<std::string>(), e.at("claimed_at").get<int64_t>()});
    }
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("không đọc được ") + kShareChatChoFile + ": " + e.what());
  }
  return out;
}

Status ghiCho(const std::string& path, const std::vector<ShareChatCho>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : list)
    arr.push_back({{"id", c.id}, {"target_key", c.targetKey}, {"prompt", c.prompt}, {"claimed_at", c.claimedAt}});
  if (list.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Status::Ok();
  }
  return fsx::GhiJSONChac(path, nlohmann::ordered_json{{"deliveries", arr}}, 0600);
}

}  // namespace

Result<std::vector<ShareChatCho>> parseShareChatClaimResponse(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    std::vector<ShareChatCho> out;
    auto it = j.find("deliveries");
    if (it == j.end() || it->is_null()) return out;
    for (const auto& d : it->get_ref<const nlohmann::json::array_t&>()) {
      ShareChatCho c;
      c.id = d.value("id", "");
      c.targetKey = d.value("target_key", "");
      c.prompt = d.value("prompt", "");
      out.push_back(std::move(c));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("share-chat claim: ") + e.what());
  }
}

Result<std::vector<ShareChatCho>> shareChatCloudClaim(const std::string& token, const std::string& device) {
  nlohmann::ordered_json body{{"device_id", device}};
  auth::CloudAnswer a = auth::appAPIWithDevice("POST", "/api/app/share-chat/deliveries/claim", token, device,
                                               body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  if (a.err) return Err(a.err->msg);
  if (a.status < 200 || a.status > 299) return Err(fmt::format("share-chat claim HTTP {}", a.status));
  return parseShareChatClaimResponse(a.body);
}

ShareChat::ShareChat(Services& s, ConvInjector& inject, AgentChatLink& chat, std::string device)
    : s_(s), inject_(inject), chat_(chat), device_(std::move(device)) {}

ShareChat::~ShareChat() { stop(); }

void ShareChat::stop() { tasks_.Stop(); }

void ShareChat::startShareChatRemotePoller() {
  if (started_) return;
  started_ = true;
  tasks_.Go("agent-chat/share-chat-remote-poller", [this](std::stop_token st) {
    while (tasks_.Sleep(st, kShareChatTick)) {
      safego::Run("agent-chat/share-chat-remote-poller-tick", [this] { pollShareChatRemoteDeliveries(); });
    }
  });
}

bool ShareChat::tiem(const std::string& id, const std::string& key, const std::string& prompt, bool first) {
  auto conv = chat_.localConvOfKey(key);
  if (!conv) {
    logx::Printf("share-chat remote: delivery {} có target_key {} không thuộc máy này, bỏ qua", id, logx::Quote(key));
    return true;
  }
  Status st = inject_.injectConvPrompt(*conv, prompt, "", "share_chat_remote");
  if (st.ok()) return true;
  if (first)
    logx::Printf(
        "share-chat remote: delivery {} đã claim nhưng tiêm vào conv {} lỗi: {} (tin nhắn có thể mất — cloud đã "
        "đánh dấu applied)",
        id, *conv, st.error().msg);
  // An empty prompt can never be typed.
  return TrimSpace(prompt).empty();
}

void ShareChat::pollShareChatRemoteDeliveries() {
  auto t = auth::LoadToken();
  if (!t.ok() || TrimSpace(t->AccessToken).empty()) return;
  auto path = choPath();
  std::vector<ShareChatCho> kept;
  bool keptReadable = false;
  if (path.ok()) {
    auto k = docCho(*path);
    if (k.ok()) {
      kept = std::move(*k);
      keptReadable = true;
    } else {
      logx::Printf("share-chat remote: {}", k.error().msg);
    }
  }
  std::vector<ShareChatCho> still;
  const int64_t now = bayGio();
  const int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(kShareChatGiuToiDa).count();
  for (auto& c : kept) {
    if (tasks_.Stopping()) {
      still.push_back(std::move(c));
      continue;
    }
    if (now - c.claimedAt > maxAge) {
      logx::Printf("share-chat remote: delivery {} bỏ sau 24h không tiêm được", c.id);
      continue;
    }
    if (!tiem(c.id, c.targetKey, c.prompt, false)) still.push_back(std::move(c));
  }
  auto got = shareChatCloudClaim(t->AccessToken, device_);
  for (auto& c : got.ok() ? *got : std::vector<ShareChatCho>{}) {
    if (!tiem(c.id, c.targetKey, c.prompt, true)) {
      c.claimedAt = now;
      still.push_back(std::move(c));
      // On disk at once: the cloud will not hand it out again.
      if (path.ok() && keptReadable) {
        if (Status st = ghiCho(*path, still); !st.ok())
          logx::Printf("share-chat remote: không ghi được {}: {}", kShareChatChoFile, st.error().msg);
      }
    }
  }
  if (!path.ok() || !keptReadable) return;
  if (still.empty() && kept.empty()) return;
  if (Status st = ghiCho(*path, still); !st.ok())
    logx::Printf("share-chat remote: không ghi được {}: {}", kShareChatChoFile, st.error().msg);
}

}  // namespace juv::server
