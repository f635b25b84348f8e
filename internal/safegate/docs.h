// A safe chat's docs area, Cwd/juv_safe/docs and Cwd/juv_safe/images: the
// only files of the machine its agent may read. Every read passes the gate,
// which refuses links, hard-linked and special files (and keeps refusing
// through the dirty flag until a clean rescan clears it), and the three
// capped commands doc, ls and grep read through it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/loi.h"
#include "internal/safegate/safeopen.h"

namespace juv::safegate {

inline constexpr int kMaxMucQuet = 2000;
inline constexpr std::chrono::milliseconds MaxQuet{200};
inline constexpr size_t kMaxTepDoc = 1048576;
inline constexpr size_t kMaxDocCo = 1024;
inline constexpr const char* kCoDirty = "docs_dirty";
inline constexpr const char* kThuMucDocsSua = "safe-docs-sua";
inline constexpr const char* kCoDirtyMacDinh = "(cờ docs_dirty)";
inline constexpr const char* kWhyDirty = "còn cờ docs_dirty";
inline constexpr const char* kChiDocsSua = "còn cờ docs_sua_boi_script";

LoiAn loiDocsLa(std::string path, std::string why);
LoiAn loiDocsBiSua(std::string chi);
// The one value of every scan limit.
const LoiAn& errQuetQuaGioiHan();

// --- the gate ---
// Nothing when the area may be read.
std::optional<LoiAn> QuetDocs(const Ctx* c);
// Clears the dirty flag after a clean scan.
std::optional<LoiAn> GoCoDirty(const Ctx& c);
// For the UI: the recorded path and whether the flag is set.
std::pair<std::string, bool> DocsDirtyInfo(const std::string& cfg, std::string_view id);
// Rewrites the dirty flag with this path and the time; failures are silent.
void ghiCoDirty(const Ctx& c, std::string_view path);

// --- docs-changed-by-script flag ---
bool CoDocsSuaBoiScript(const std::string& cfg, std::string_view id);
Status XacNhanDocsSua(const std::string& cfg, std::string_view id);
std::string DocsSuaCanhBao(const std::string& cfg, std::string_view id);

// --- paths and files ---
// The agent's path inside the docs area ("" is juv_safe/docs; other paths
// outside juv_safe/ are taken as relative to juv_safe/docs).
Result<std::string, LoiAn> giaiDoc(const Ctx& c, std::string_view raw);
// Opens a docs file of exactly one link; a foreign entry also sets the dirty flag.
Result<TepMo, LoiAn> docOpen(const Ctx& c, const GocKin& root, const std::string& rel);
// Its bytes, at most 1 MiB.
Result<std::string, LoiAn> docDocHet(const Ctx& c, const GocKin& root, const std::string& rel);

// --- the commands ---
// The output writer of a command; it is called once, after the ALLOW line.
using GhiRa = std::function<Status(std::string_view)>;
inline constexpr size_t kMaxKetQua = 262144;
inline constexpr std::chrono::seconds MaxGrepGio{2};
// The last line of a grep stopped by MaxGrepGio.
inline constexpr const char* kNoteQuaGio = "… (quá giờ 2 s — kết quả chưa đủ)\n";
inline constexpr size_t MaxQuetGrep = 33554432;
inline constexpr size_t kMaxDongGrep = 512;

std::optional<LoiAn> DocTai(const Ctx& c, std::string_view raw, const GhiRa& w);
std::optional<LoiAn> LietKeTai(const Ctx& c, std::string_view raw, const GhiRa& w);
std::optional<LoiAn> TimTai(const Ctx& c, std::string_view mau, std::string_view raw, const GhiRa& w);
// The hook-time check of a parsed doc, ls or grep command.
std::optional<LoiAn> kiemDocLenh(const Ctx& c, const LenhAn& l);

// Output held in memory, cut at kMaxKetQua with one closing note.
struct gioiHanGhi {
  std::string buf;
  size_t con = kMaxKetQua;
  bool cat = false;
  bool ghi(std::string_view s);
  void ghiCat(std::string_view note);
};

// --- what a script changed ---
inline constexpr int64_t kMaxByteBam = 134217728;  // counted bytes of one fingerprint
inline constexpr int64_t kNguongMau = 262144;      // files above this are sampled
inline constexpr int64_t kMauBam = 65536;          // bytes sampled at each end
// The tree fingerprint of docs and images, in 64 hex digits.
Result<std::string, LoiAn> BamCayDocs(const Ctx& c);
struct docsMeta {
  int64_t size = 0;
  int64_t mtime = 0;  // ns
  int64_t ctime = 0;  // ns
  bool operator==(const docsMeta&) const = default;
};
using SnapshotDocs = std::map<std::string, docsMeta>;
// Every non-folder entry of both roots under cwd, never reported failing.
SnapshotDocs snapshotDocsMeta(const std::string& cwd);
// Dangerous-extension files that appeared or changed since truoc, sorted.
std::vector<std::string> lietKeTepDocsNguyHiem(const std::string& cwd, const SnapshotDocs* truoc);
// Sets the docs-changed-by-script flag, with a notice and a DENY line.
void datCoDocsSua(const Ctx& c, std::string_view chi);

// --- static review of a script's text ---
std::vector<std::string> QuetTinh(std::string_view noiDung);
std::vector<std::string> QuetTinhGhiDocs(std::string_view s);
std::vector<std::string> QuetTinhThoatCay(std::string_view s);
std::vector<std::string> QuetTinhNguyHiem(std::string_view s);
std::vector<std::string> QuetTinhKyTuAn(std::string_view s);

}  // namespace juv::safegate
