// Long prompts go into a Markdown file in the conversation's working folder
// (.juv-prompts/<id>.md); the agent is typed a short lead and a pointer line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace juv::server {

// More code points than this and the prompt is moved.
inline constexpr size_t kLongPromptMax = 300;
inline constexpr size_t kLongPromptLeadWords = 25;
inline constexpr const char* kLongPromptFolder = ".juv-prompts";

// What Prompt::longPromptToFile made of a prompt.
struct LongPromptKetQua {
  std::string text;  // what to type
  bool moved = false;
  int64_t historyID = 0;  // the history id the prompt was stored under (0: none)
};
// The first words of the prompt, "…" when there are more; "(nội dung dài)" for none.
std::string longPromptLead(std::string_view prompt);
// A fresh five- or six-digit hexadecimal id free in folder.
std::string longPromptNewID(const std::string& folder);
// Unicode code points of a UTF-8 text.
size_t demKyTu(std::string_view s);

}  // namespace juv::server
