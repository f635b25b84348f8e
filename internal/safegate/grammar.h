// The one command form a safe chat's agent may run
// ("<juv path> safemod run|doc|ls|grep|mem …"), checked to the byte, and the
// name rules every safe-mode path, argument and approved-script pattern
// shares. Everything here is pure except kiemDoiSoTonTaiNgoai, which looks at
// the working folder.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace re2 {
class RE2;
}

namespace juv::safegate {

// --- agent tool table ---
struct DongTool {
  std::string_view agent;
  std::string_view tool;
  std::string_view kind;  // "exec"
};
// The six rows; an agent is supported by safe mode exactly when it has one.
const std::vector<DongTool>& bangTool();
bool agentHopLe(std::string_view agent);
// The agent's "exec" tools in ascending byte order (empty for an unknown agent).
std::vector<std::string> TenCacTool(std::string_view agent);

// --- parsed command ---
struct LenhAn {
  std::string Loai;  // run, doc, ls, grep, mem
  std::string Rel;   // path word as typed, "" when absent
  std::string Mau;   // grep's search string
  std::vector<std::string> Args;
  std::string Mem;        // tree, entries, counter, save
  std::string MemTopic;   // decimal, leading zeros removed
  std::string MemPrompt;  // mem save texts, unchanged
  std::string MemAnswer;
  int MemLimit = 0;  // 0 when --limit was not given
};

// Grammar limits (bytes of UTF-8).
inline constexpr size_t kMaxLenh = 8192;
inline constexpr size_t kMaxLenhMemSave = 26624;
inline constexpr size_t kMaxToken = 512;
inline constexpr size_t kMaxTongDoiSo = 2048;
inline constexpr size_t kMaxMauGrep = 128;
inline constexpr size_t kMaxTopic = 16;
inline constexpr size_t kMaxMemText = 8192;
inline constexpr size_t kMaxMemTong = 24576;
inline constexpr int kMaxMemLimit = 1000;
inline constexpr size_t kMaxRel = 512;
inline constexpr size_t kMaxThanhPhan = 255;
inline constexpr size_t kMaxRegex = 200;
// Echoed input in messages is cut to this many bytes.
inline constexpr size_t kCatVang = 40;

// Character rule for command text; choNhay allows the two quote characters.
Status kiemKyTuLenh(std::string_view s, bool choNhay);
// 1 <= length <= tran, then the character rule with quotes allowed.
Status kiemByteLenhMax(std::string_view s, size_t tran);
// One argument word: 1..512 bytes, characters without quotes.
Status KiemToken(std::string_view w);
Status kiemMauGrep(std::string_view mau);

// Whole command string against the juv program's absolute path.
Result<LenhAn> PhanTichLenh(std::string_view lenh, std::string_view juv);
// Word list: the juv path, "safemod", the verb and its words.
Result<LenhAn> phanTichToks(const std::vector<std::string>& toks, std::string_view juv);
// Both tokenizers must succeed and agree; the strict one's words are returned.
Result<std::vector<std::string>> TachLenh(std::string_view s);
Result<std::vector<std::string>> tachDon(std::string_view s);
Result<std::vector<std::string>> tachPosix(std::string_view s);
// The words after "mem" into out.
Status phanTichMem(const std::vector<std::string>& words, LenhAn& out);

// Argument rules of run.
Status kiemDoiSo(const std::vector<std::string>& args);
Status kiemDoiSoAnToan(std::string_view a);
// Arguments of run naming an existing file in the working folder must stay in
// its juv_safe/ (links resolved). Nothing is tested when cwd or args is empty.
Status kiemDoiSoTonTaiNgoai(const std::string& cwd, const std::vector<std::string>& args);

// Relative path names: the normal form (NFC, no empty/"."/".." components,
// lower case with caseFold) or the first failing rule.
Result<std::string> ChuanHoaRel(std::string_view rel, bool caseFold);
Status kiemKyTuTen(std::string_view s);
bool asciiTenHopLe(unsigned char c);

// Approved-script pattern: validated and compiled.
Result<std::shared_ptr<const re2::RE2>> KiemRegex(std::string_view mau);
// Whether a normalised relative name is an allowed script name under the pattern.
bool khopMauRe(const re2::RE2* re, std::string_view name);

// Removes terminal control sequences and carriage returns.
std::string LocDieuKhien(std::string_view s);

// Message helpers shared by the package: Go-style quoting of a text ("…" with
// escapes) and of one character ('$').
std::string QuoteText(std::string_view s);
std::string QuoteRune(char32_t r);
// The first n bytes.
std::string_view CatDau(std::string_view s, size_t n);

}  // namespace juv::safegate
