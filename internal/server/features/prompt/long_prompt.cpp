#include "internal/server/features/prompt/long_prompt.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "internal/auth/cloudcore.h"
#include "internal/base/text.h"
#include "internal/bodau/utf8.h"
#include "internal/fsx/fsx.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/prompt/prompt.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// White space as Unicode has it (the separators that split words).
bool laKhoangTrang(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> tachTu(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0xFFFD;
    size_t n = bodau::DocKyTu(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    if (laKhoangTrang(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool coFile(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Uniform in [0, n) from the system's random source; false when it fails.
bool ngauNhien(uint32_t n, uint32_t* out) {
  const uint32_t lim = UINT32_MAX - UINT32_MAX % n;
  for (int i = 0; i < 8; ++i) {
    uint32_t v = 0;
    if (!platform::RandomBytes(&v, sizeof v)) return false;
    if (v < lim) {
      *out = v % n;
      return true;
    }
  }
  return false;
}

}  // namespace

size_t demKyTu(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string longPromptLead(std::string_view prompt) {
  auto words = tachTu(prompt);
  if (words.empty()) return "(nội dung dài)";
  std::string out;
  for (size_t i = 0; i < words.size() && i < kLongPromptLeadWords; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  if (words.size() > kLongPromptLeadWords) out += "…";
  return out;
}

std::string longPromptNewID(const std::string& folder) {
  for (int i = 0; i < 40; ++i) {
    uint32_t v = 0;
    if (!ngauNhien(0xFFFFF, &v)) continue;
    std::string id = fmt::format("{:x}", v + 0x10000);
    if (!coFile(folder + "/" + id + ".md")) return id;
  }
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{:x}", static_cast<uint64_t>(ns % 1000000000));
}

std::string Prompt::convWorkDir(int64_t convID) {
  if (convID == 0) return "";
  if (s_.core)
    if (auto c = s_.core->GetConversation(convID); c.ok()) {
      std::string d = TrimSpace(c->SessionCwd);
      if (!d.empty()) return d;
    }
  return TrimSpace(convs_.convSpawnCwd(convID));
}

LongPromptKetQua Prompt::longPromptToFile(int64_t convID, const std::string& agentID, const std::string& prompt,
                                          const std::string& voiceListen) {
  LongPromptKetQua unchanged{prompt, false, 0};
  if (demKyTu(prompt) <= kLongPromptMax || agentID == "keppo-mini") return unchanged;
  std::string dir = convWorkDir(convID);
  if (dir.empty()) return unchanged;
  std::string folder = (dir.back() == '/' ? dir : dir + "/") + kLongPromptFolder;
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec))
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  if (!std::filesystem::is_directory(folder, ec)) return unchanged;

  int64_t hid = 0;
  std::string id;
  if (s_.core) {
    auto r = convs_.savePromptHistoryVoice(convID, agentID, prompt, voiceListen);
    if (r.ok() && *r > 0) {
      hid = *r;
      id = fmt::format("{:x}", hid);
      qaNhoPrompt(convID, hid, agentID, prompt);
    }
  }
  if (id.empty()) id = longPromptNewID(folder);
  std::string path = folder + "/" + id + ".md";
  if (!fsx::GhiChac(path, prompt, 0644).ok()) return unchanged;
  return {longPromptLead(prompt) + "\n\n— Đọc prompt đầy đủ tại: " + path, true, hid};
}

void Prompt::handlePromptFile(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = TrimSpace(r.Query("id"));
  int64_t conv = 0;
  try {
    size_t used = 0;
    std::string c = r.Query("conv");
    conv = std::stoll(c, &used, 10);
    if (used != c.size()) conv = 0;
  } catch (const std::exception&) {
    conv = 0;
  }
  if (id.empty() || conv == 0) {
    writeError(w, 400, "thiếu id hoặc conv");
    return;
  }
  bool hopLe = id.size() <= 16;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hopLe = false;
  if (!hopLe) {
    writeError(w, 400, "số hiệu không hợp lệ");
    return;
  }
  std::string dir = convWorkDir(conv);
  if (dir.empty()) {
    writeError(w, 404, "không biết thư mục làm việc của cuộc chat");
    return;
  }
  const std::string file = (dir.back() == '/' ? dir : dir + "/") + kLongPromptFolder + "/" + id + ".md";
  // The host writes these files itself; a link placed there that leads out
  // of the conversation's folder is not shown.
  std::error_code ec1, ec2;
  const std::filesystem::path that = std::filesystem::canonical(file, ec1);
  const std::filesystem::path base = std::filesystem::canonical(dir, ec2);
  const bool inside = !ec1 && !ec2 && that.string().rfind(base.string() == "/" ? "/" : base.string() + "/", 0) == 0;
  auto text = inside ? fsx::DocFile(file) : Result<std::string>(Error{"ngoài thư mục cuộc chat"});
  if (!text.ok()) {
    writeError(w, 404, "không đọc được bài prompt số " + id);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"text", *text}});
}

}  // namespace juv::server
