#include "internal/server/features/groups/say.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"

namespace juv::server {

namespace {

// One code point of s at i (advanced past it); malformed bytes read as
// themselves, one at a time.
char32_t sayNextRune(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    const auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) {
      n = 1;
      c = b;
      break;
    }
    c = (c << 6) | (x & 0x3F);
  }
  i += n;
  return c;
}

bool sayIsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decimal digits: ASCII, and the runs of ten of the other scripts.
bool sayIsDigit(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  if (c <= 0xFF) return false;
  static constexpr char32_t kRuns[] = {
      0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,  0x0D66,
      0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,
      0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,
      0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730,
      0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  for (char32_t r : kRuns)
    if (c >= r && c < r + 10) return true;
  return c >= 0x1D7CE && c <= 0x1D7FF;
}

// Trimmed of Unicode white space at both ends.
std::string_view sayTrim(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t j = a;
    if (!sayIsSpace(sayNextRune(s, j))) break;
    a = j;
  }
  size_t b = a, end = a;
  while (b < s.size()) {
    const bool sp = sayIsSpace(sayNextRune(s, b));
    if (!sp) end = b;
  }
  return s.substr(a, end - a);
}

size_t sayRuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) sayNextRune(s, i);
  return n;
}

bool sayFiller(std::string_view w) {
  for (const char* f : {"na", "no", "ok", "n/a", "yes", "done", "test", "xong"})
    if (w == f) return true;
  return false;
}

}  // namespace

int agentChatMeaningfulWordCount(std::string_view text) {
  int count = 0;
  auto word = [&](std::string_view w) {
    std::string lw = ToLower(std::string(w));
    const std::string_view strip = ".,!?;:\"'";
    size_t a = lw.find_first_not_of(strip);
    if (a == std::string::npos) return;
    size_t b = lw.find_last_not_of(strip);
    std::string_view core = std::string_view(lw).substr(a, b - a + 1);
    if (!core.empty() && !sayFiller(core)) ++count;
  };
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t at = i;
    if (sayIsSpace(sayNextRune(text, i))) {
      if (at > start) word(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) word(text.substr(start));
  return count;
}

bool agentChatLooksLikeNumericReport(std::string_view text) {
  std::string_view t = sayTrim(text);
  if (t.empty() || sayRuneCount(t) > 80) return false;
  for (size_t i = 0; i < t.size();)
    if (sayIsDigit(sayNextRune(t, i))) return true;
  return false;
}

bool isAgentChatTrivialReport(std::string_view text) {
  const std::string low = ToLower(std::string(text));
  const std::string_view t = sayTrim(low);
  for (const char* x : {"-", "na", "no", "ok", "...", "—", "n/a", "yes", "done", "test", "xong", "test report"})
    if (t == x) return true;
  if (t.substr(0, 5) == "test ") return true;
  if (sayRuneCount(t) < 2) return true;
  if (agentChatMeaningfulWordCount(t) >= 3) return false;
  return !agentChatLooksLikeNumericReport(t);
}

bool isSubstantiveReportResult(std::string_view text) {
  return !sayTrim(text).empty() && !isAgentChatTrivialReport(text);
}

std::optional<std::string> validateGroupReportSource(std::string_view source) {
  if (TrimSpace(source).empty()) return "thiếu from/source_key";
  if (!isAgentChatSpecialKey(source) && parseAgentChatTargetKey(source)) return std::nullopt;
  return "source_key không hợp lệ (conv phải > 0)";
}

std::string normalizeSayType(std::string_view type) {
  std::string t = ToLower(TrimSpace(type));
  return t == "question" || t == "status" ? t : "report";
}

std::optional<std::string> validateGroupSay(std::string_view type, std::string_view source, std::string_view target,
                                            std::string_view jobID, std::string_view fullReport) {
  const std::string t = normalizeSayType(type);
  if (auto e = validateGroupReportSource(source)) return e;
  if (t == "report" && !isAgentChatSpecialKey(target)) {
    if (TrimSpace(jobID).empty()) return "report phải có job_id";
    if (!isSubstantiveReportResult(fullReport)) return "report nội dung không hợp lệ (tránh test/ok rỗng)";
  }
  return std::nullopt;
}

bool isJobReportToLead(std::string_view type, std::string_view target, std::string_view jobID,
                       std::string_view leadKey) {
  return normalizeSayType(type) == "report" && !TrimSpace(jobID).empty() && !isAgentChatSpecialKey(target) &&
         TrimSpace(target) == TrimSpace(leadKey);
}

bool findExistingGroupReport(const std::vector<CloudChatLogEntry>& entries, std::string_view jobID,
                             std::string_view source) {
  const std::string job = TrimSpace(jobID), src = TrimSpace(source);
  if (job.empty() || src.empty()) return false;
  for (const auto& e : entries) {
    if (TrimSpace(e.jobID) != job || TrimSpace(e.sourceKey) != src) continue;
    if (e.direction != "report" && e.status != "report") continue;
    if (isSubstantiveReportResult(e.result)) return true;
  }
  return false;
}

std::string formatAgentChatPrompt(std::string_view source, std::string_view text) {
  if (source == "__user__")
    return "[Từ User]: " + std::string(text) +
           "\n\n(Nhắc: bạn là ĐIỀU PHỐI — hãy CHIA việc cho các agent slave qua tool delegate, ĐỪNG tự làm hết.)";
  std::string label(source);
  if (size_t c = source.rfind(':'); c != std::string_view::npos) label = "conv " + std::string(source.substr(c + 1));
  return "[Từ " + label + "]: " + std::string(text);
}

std::string sayJSONBody(const std::map<std::string, std::string>& m) {
  std::string out;
  try {
    out = nlohmann::json(m).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
  std::string esc;
  esc.reserve(out.size() + 16);
  for (char c : out) {
    if (c == '<')
      esc += "\\u003c";
    else if (c == '>')
      esc += "\\u003e";
    else if (c == '&')
      esc += "\\u0026";
    else if (c == '\'')
      esc += "'\\''";
    else
      esc += c;
  }
  return esc;
}

std::string agentChatSayLocalURL(const std::string& localURL) {
  std::string port = localURLPort(localURL);
  if (port.empty()) port = "8765";
  return "http://127.0.0.1:" + port + "/api/agent-chat/send";
}

std::string buildLocalSayCurl(const std::string& url, const std::string& groupID, const std::string& from,
                              const std::string& to, const std::string& type, const std::string& shortReport,
                              const std::string& fullReport, const std::string& jobID) {
  std::map<std::string, std::string> m{
      {"from", from}, {"full_report", fullReport}, {"group_id", groupID}, {"short_report", shortReport}, {"to", to},
      {"type", type}};
  if (!TrimSpace(jobID).empty()) m["job_id"] = jobID;
  return "juv api POST '" + url + "' '" + sayJSONBody(m) + "'";
}

std::string buildCloudSayCurl(const std::string& cloudBase, const std::string& groupID, const std::string& from,
                              const std::string& to, const std::string& type, const std::string& shortReport,
                              const std::string& fullReport, const std::string& password, const std::string& jobID) {
  std::string base = cloudBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::map<std::string, std::string> m{{"from", from},         {"full_report", fullReport},   {"group_id", groupID},
                                       {"password", password}, {"short_report", shortReport}, {"to", to},
                                       {"type", type}};
  if (!TrimSpace(jobID).empty()) m["job_id"] = jobID;
  return "juv api POST '" + base + "/api/app/agent-chat/say' '" + sayJSONBody(m) + "'";
}

}  // namespace juv::server
