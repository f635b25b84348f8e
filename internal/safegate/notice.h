// What a safe chat leaves for its owner to see: the ledgers of script
// hashes already run in the chat (local, and the cloud's copy), the notice
// file every writer appends to (unseen scripts, docs changed by a script,
// memory writes, a broken fence) with its display lines, and the per-session
// cap on memory writes.
// Files: C/safe-hash/V, C/safe-hash-cloud/V, C/safe-notice/V, C/safe-mem/V.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/ctx.h"

namespace juv::safegate {

inline constexpr const char* kThuMucHash = "safe-hash";
inline constexpr const char* kThuMucHashCloud = "safe-hash-cloud";
inline constexpr const char* kThuMucThongBao = "safe-notice";
inline constexpr const char* kThuMucMem = "safe-mem";
inline constexpr int kMaxBanGhiMem = 20;
inline constexpr int64_t kMaxByteMem = 262144;

// One local ledger entry, as sent to the cloud.
struct DongHash {
  std::string SHA;
  std::string Rel;
  bool operator==(const DongHash&) const = default;
};

// Whether sha was run in this chat before, and whether rel was run with
// another hash.
std::pair<bool, bool> daThay(const Ctx& c, std::string_view rel, std::string_view sha);
// Empty when seen; else records the script and returns the notice text.
std::string ThongBaoHashLa(const Ctx& c, std::string_view rel, std::string_view sha);
std::vector<DongHash> DocSoHashLocal(const std::string& cfg, std::string_view id);
// Replaces the cloud ledger with the given "sha\tpath" texts.
Status GhiSoHashCloud(const std::string& cfg, std::string_view id, const std::vector<std::string>& lines);
// A broken-fence notice; never fails.
void GhiThongBaoRao(const std::string& cfg, std::string_view id, std::string_view reason);
// The last n notices, oldest first, as display lines.
std::vector<std::string> DocThongBaoScript(const std::string& cfg, std::string_view id, int n);

// One line appended to C/<folder>/<id> with a single write; failures are silent.
void ghiDongThem(const std::string& path, std::string_view line);
std::string duongThongBao(const std::string& cfg, std::string_view id);

// --- memory-write quota ---
// Nothing when the write may go ahead (it is then counted).
Status MemChoGhi(const Ctx& c, std::string_view topic, int64_t bytes);
Status MemDatLaiPhien(const std::string& cfg, std::string_view id);

}  // namespace juv::safegate
