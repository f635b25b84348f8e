// The host's own blocks in agent programs' rule files (CLAUDE.md, AGENTS.md,
// rules folders): the project's background rules from the cloud and the
// code-map tool hint. Each block sits between two marker lines so it can be
// replaced or removed without touching what the user wrote.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace juv::auth {
class CoreStore;
}

namespace juv::server {

inline constexpr const char* kLuatNenDau = "<!-- JUV_LUAT_NEN -->";
inline constexpr const char* kLuatNenCuoi = "<!-- /JUV_LUAT_NEN -->";
inline constexpr const char* kCodemapDau = "<!-- JUV_TOOL_CODEMAP -->";
inline constexpr const char* kCodemapCuoi = "<!-- /JUV_TOOL_CODEMAP -->";
inline constexpr const char* kTenLuatNen = "juv-luat-nen";
inline constexpr const char* kTenCodemap = "juv-tool-codemap";
// The cloud's rule text is cut to this many bytes before it reaches a file.
inline constexpr size_t kLuatNenToiDa = 16 * 1024;

// Rule files of an agent in a project folder: files shared with the user's
// text, and files that are the block themselves.
struct TepLuat {
  std::vector<std::string> chung;
  std::vector<std::string> rieng;
};
TepLuat luatNenChoNao(const std::string& agentID, const std::string& folder, const std::string& tenRieng);

struct KhoiMoi {
  std::string text;
  bool changed = false;
};
// Puts block in place of the host's marked block in old, or appends it.
KhoiMoi khoiThay(const std::string& old, const std::string& block, const std::string& dau, const std::string& cuoi);
// Removes the marked block from a file; a file left blank is deleted.
void khoiGo(const std::string& file, const std::string& dau, const std::string& cuoi);

// The cloud's prompt "luat_nen", trimmed and capped; "" when unavailable.
std::string luatNenLayBai();
// The background-rules switch of a project in the owner's cloud settings.
bool luatNenBatChoDuAn(int64_t projectID);
// Brings the background-rules block of the folder's rule files into the wanted state.
void luatNenDamBao(const std::string& folder, const std::string& agentID, bool on);
// The same for the conversation: its project decides; nothing when it cannot be read.
void luatNenTheoConv(auth::CoreStore* core, int64_t convID, const std::string& folder, const std::string& agentID);

// The code-map program ("" when the tool is not on this machine);
// daDangKy: where the tool set-up registered it (unset: none).
std::string timCodemap(const std::function<std::string()>& daDangKy = {});
std::string nhacToolCodemapBai(const std::string& folder, const std::string& program);
void nhacToolDamBao(const std::string& folder, const std::string& agentID,
                    const std::function<std::string()>& daDangKy = {});

// A word for a POSIX shell: bare when plainly safe, else in single quotes;
// "" when it holds a control character and cannot be shown on one line.
std::string quoteShell(const std::string& s);

}  // namespace juv::server
