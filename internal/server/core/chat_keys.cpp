// Target keys and one-line snippets of agent chat.
#include <charconv>

#include "internal/base/text.h"
#include "internal/server/core/group_chat.h"

namespace juv::server {

std::string agentChatTargetKey(std::string_view device, int64_t conv) {
  return TrimSpace(device) + ":" + std::to_string(conv);
}

std::optional<TargetKey> parseAgentChatTargetKey(std::string_view key) {
  const std::string k = TrimSpace(key);
  const size_t colon = k.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string dev = TrimSpace(std::string_view(k).substr(0, colon));
  const std::string_view num = std::string_view(k).substr(colon + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n, 10);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n <= 0 || dev.empty()) return std::nullopt;
  return TargetKey{dev, n};
}

bool isAgentChatSpecialKey(std::string_view key) {
  const std::string k = ToLower(TrimSpace(key));
  return k.empty() || k == "__user__" || k == "admin" || k == "__admin__";
}

bool isAgentChatConvKey(std::string_view key) {
  return !isAgentChatSpecialKey(key) && parseAgentChatTargetKey(key).has_value();
}

bool isLocalTargetKey(std::string_view key, std::string_view thisDevice) {
  if (isAgentChatSpecialKey(key)) return false;
  auto k = parseAgentChatTargetKey(key);
  return k && k->device == thisDevice;
}

std::string agentChatTextSnippet(std::string_view text, int max) {
  std::string one(text);
  for (char& c : one)
    if (c == '\n') c = ' ';
  one = TrimSpace(one);
  const size_t limit = max <= 0 ? 80 : static_cast<size_t>(max);
  // Cut at a code point boundary: count the bytes that start one.
  size_t points = 0;
  for (size_t i = 0; i < one.size(); ++i) {
    if ((static_cast<unsigned char>(one[i]) & 0xC0) == 0x80) continue;
    if (points == limit) return one.substr(0, i) + "…";
    ++points;
  }
  return one;
}

std::vector<std::string> uniqueAgentChatKeys(const std::vector<std::string>& members, std::string_view lead) {
  std::vector<std::string> out;
  auto them = [&](std::string_view k) {
    std::string t = TrimSpace(k);
    if (t.empty()) return;
    for (const auto& o : out)
      if (o == t) return;
    out.push_back(std::move(t));
  };
  them(lead);
  for (const auto& m : members) them(m);
  return out;
}

}  // namespace juv::server
