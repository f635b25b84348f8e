// Package-wide values of the web server: compiled patterns, fixed sets and
// maps, networks, text replacers and the values made once per process. The
// values made once per process are fixed by prepareTables at start; each
// pattern compiles once, on first use or on the host's background pass
// (compileAllPatterns), whichever comes first, and a caller that arrives while
// it compiles waits for it. All are read-only afterwards, so any task may use
// them at once.
//
// Maps that start empty and are filled while the host runs belong to their
// features, which declare them beside the lock that guards them.
#pragma once
#include <re2/re2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace juv::server {

// ---------------------------------------------------------------------------
// Building blocks

// Hash that lets string sets and maps be searched with a string_view.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StrSet = std::unordered_set<std::string, StrHash, std::equal_to<>>;
template <class V>
using StrMap = std::unordered_map<std::string, V, StrHash, std::equal_to<>>;

// One named pattern of a table, in RE2 syntax.
struct PatternRow {
  std::string name;
  std::string text;
};

// The patterns of one feature area, each compiled once on its first use (a
// request waits for one pattern, not the table). A row that does not compile
// ends the process with the row's name: the texts are fixed, so that is a
// fault of the build, not of the input.
class PatternTable {
 public:
  explicit PatternTable(std::vector<PatternRow> rows);
  const std::vector<PatternRow>& rows() const { return rows_; }
  const RE2& at(size_t i) const;
  void compileAll() const;

 private:
  struct Slot {
    std::once_flag once;
    std::unique_ptr<RE2> re;
  };
  std::vector<PatternRow> rows_;
  std::unique_ptr<Slot[]> slots_;
};

// The three area tables: server core with subsystems 3–11, LLM and memory,
// the remaining features.
const PatternTable& corePatterns();
const PatternTable& llmPatterns();
const PatternTable& morePatterns();
std::array<const PatternTable*, 3> patternTables();

// Compiles every pattern of every table not compiled yet; stops the process
// on the first one that does not compile. The host runs it on a background
// task, so its listener never waits for it.
void compileAllPatterns();
// The start-up pass on the main thread: the values made once per process.
void prepareTables();

// An IPv4 or IPv6 network. IPv4 networks also hold IPv4 addresses written in
// their 16-byte IPv4-in-IPv6 form.
class IPNet {
 public:
  // "10.0.0.0/8", "fc00::/7"; nullopt when the text is not a network.
  static std::optional<IPNet> Parse(std::string_view cidr);
  // ip: 4 bytes (IPv4) or 16 bytes (IPv6, or IPv4-in-IPv6).
  bool Contains(std::span<const uint8_t> ip) const;
  bool v4() const { return v4_; }
  int bits() const { return bits_; }

 private:
  std::array<uint8_t, 16> addr_{};
  int bits_ = 0;
  bool v4_ = false;
};

// An address text as 4 (IPv4) or 16 (IPv6) bytes; nullopt when not an address.
std::optional<std::vector<uint8_t>> parseIP(std::string_view text);

// Replaces fixed texts: at each position the pairs are tried in their order and
// the first that matches is replaced; where none matches one byte is copied.
class TextReplacer {
 public:
  explicit TextReplacer(std::vector<std::pair<std::string, std::string>> pairs);
  std::string Replace(std::string_view s) const;
  size_t size() const { return pairs_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::array<std::vector<uint16_t>, 256> byFirst_;  // pair indices by first byte
};

// A time zone with a fixed offset east of UTC.
struct FixedZone {
  std::string_view name;
  std::chrono::seconds offset;
  std::chrono::local_seconds Local(std::chrono::sys_seconds t) const {
    return std::chrono::local_seconds{t.time_since_epoch() + offset};
  }
};

// ---------------------------------------------------------------------------
// Server core and subsystems 3 to 11

// Patterns.
const RE2& reAssetTinh();
const RE2& reDuongAbs();
const RE2& reDuongWin();
const RE2& reBookingRel();
const RE2& reANSI();
const RE2& affixKhoangTrangRe();
const RE2& tepThe();
const RE2& chanLaHTML();
const RE2& chanLaMD();
const RE2& chanThe();
const RE2& chanHref();
const RE2& chanStyle();
const RE2& chanMauCSS();
const RE2& chanURLOk();
const RE2& chanVatBo();
const RE2& chanMDLink();
const RE2& chanMDDam();
const RE2& chanMDNg();
const RE2& chanLoc();
const RE2& chanGiu();
const RE2& reHtmlKhoiThe();
const RE2& reHtmlBoNoiDung();
const RE2& reHtmlThe();
const RE2& reHtmlDongTrong();
const RE2& modelTierHopLe();
const RE2& sessionIDHopLe();
const RE2& projectmanDeviceRe();
const RE2& reLoneTag();
const RE2& reOnAttr();
const RE2& reBadURL();
const RE2& ansiRe();
const RE2& urlRe();
const RE2& claudeSpinnerRe();
const RE2& claudeBorderRe();
const RE2& codexWorkingRe();
const RE2& codexWorkedRe();
const RE2& cursorSpinnerRe();
const RE2& commandcodeSpinnerRe();
const RE2& reMayKhac();
const RE2& canhManNhieu();
const RE2& qaRacRe();
const RE2& qaReWorking();
const RE2& qaReThanhPi();
const RE2& qaReCursorWorking();
const RE2& qaReCursorTip();
const RE2& qaReCursorDuoi();
const RE2& qaReCursorThanh();
const RE2& qaBoMaMau();
const RE2& qaKhungRe();
const RE2& qaBoSoLuot();
const RE2& qaTheDauDong();

// The dangerous HTML tags, in the order their pair patterns are applied.
const std::array<std::string_view, 8>& dangerTags();
// One pair pattern per tag of dangerTags, in the same order.
const std::vector<const RE2*>& rePairTags();

// A screen pattern row as the cloud sends it (the code watch's record).
struct CanhMauHang {
  std::string loai;
  std::string agent;
  std::string mau;
  bool laRegex = false;
  bool khongHoaThuong = false;
  bool bat = false;
};
// A compiled screen pattern.
struct CanhMau {
  std::string loai;
  std::string agent;
  std::shared_ptr<const RE2> re;
};
// The twelve built-in rows, and the same compiled (case ignored).
const std::vector<CanhMauHang>& canhMauMacDinhHang();
const std::vector<CanhMau>& canhMauMacDinh();

// Networks.
const std::vector<IPNet>& rfc1918();  // 10/8, 172.16/12, 192.168/16, in this order
const IPNet& cgnatDaiIP();            // 100.64.0.0/10

// Time zone of the daily feature pings.
const FixedZone& tinhNangNgayVN();

// Sets and maps.
const StrSet& moDunKhoaNgoai();  // empty as shipped
const StrSet& agentSetupIDs();
const StrSet& systemAgentIDs();
const StrSet& uiCommandActions();
const StrSet& configMuc();
const StrMap<std::string>& giuNhan();

// Text replacers.
const TextReplacer& chanEsc();
const TextReplacer& mentionBoDau();

// Once per process: the time the host process started.
std::chrono::system_clock::time_point hostStartedAt();
std::chrono::system_clock::time_point qdBootAt();

// Fixed errors; compare by message.
extern const Error errPkgAlreadyDone;  // "đã đạt sẵn"
extern const Error errQDKhongCo;       // "không có bảng việc"

// The public waiting page "cho": text as title and heading, sub (when not
// empty) as a second line; both are HTML-escaped.
std::string choMau(std::string_view text, std::string_view sub);

// Left to their features (maps that start empty): pending, hostOriginLogBang,
// wsLogBang, lanTheBan, lanSaiBan, lanNghe, agInstall, pkgJobs, pkgRegistry,
// agentDebug, nguoiXem, coChung, chanMH, soXemRodivaz, formMoMa, formDaGui,
// formNguoiLuu, convCountCache, runstate, sfPromptsCache, sfPromptsInFlight,
// spawnFailSeen, tiemDa, viewLinkKho, manHongAgent, hookSeqMap, bannerMap,
// convStopWaiters, guiNenCuoi, keppoOiAvatarCache, taskStallBy, taskNudgeTasks,
// taskNudgeLast, safeCanhBaoMap.

// ---------------------------------------------------------------------------
// LLM gateway, assistant configuration, free-model mode, persona, memory

const RE2& reLLMSo();
const RE2& reLLMSoTran();
const RE2& reLLMDai();
const RE2& reLLMKhongPhaiCtx();
const RE2& reLLMQuota();
const RE2& reLLMNhip();
const RE2& reLLMTuChoi();
const RE2& reLLMModel();
const RE2& reNghiDai();
const RE2& reLLMCat();
const RE2& reLLMNha();
const RE2& reLLMQoxMa();
const RE2& reLLMPLID();
const RE2& reLLMJob();
const RE2& reLLMThe();
const RE2& reLLMXuong();
const RE2& reLLMDongDu();
const RE2& reLLMRaoJSON();
const RE2& reWebToolCall();
const RE2& reWebAnswer();
const RE2& ocModeRe();
const RE2& ocModelRe();
const RE2& reDuongDan();
const RE2& reA3();
const RE2& reJuvFreeTat();
const RE2& ccKhoaGiong();
const RE2& regexpModel();
const RE2& ccTenRe();
const RE2& ocSidRe();
const RE2& cxModelHopLe();
const RE2& zidoriTuRe();
const RE2& zidoriMaTrongSnap();
const RE2& maAnToan();
const RE2& reEmailLLM();
const RE2& reURLLLM();
const RE2& reBaseLLM();
const RE2& reKhoaLLM();
const RE2& zidoriCBReDotID();
const RE2& nanoReMaTu();
const RE2& zidoriBackupEmailRe();
const RE2& zidoriBackupFolderRe();
const RE2& zidoriBackupTenRe();
const RE2& zidoriCayMaNhanhRe();
const RE2& zidoriCayTenFileRe();

// Four patterns tried in order; group 1 is the largest allowed max_tokens.
const std::vector<const RE2*>& reLLMHocGioiHan();

// The only requests that may reach the local OpenCode server.
struct OcServeRule {
  std::string_view method;
  const RE2* path;
};
const std::vector<OcServeRule>& ocServeChoPhep();

const StrSet& llmKhongChay();
const StrSet& rcDoiNguonKhongChua();
const StrMap<std::string>& audioDinhDang();

// The operating system's display name, read once: PRETTY_NAME of
// /etc/os-release, else "linux".
const std::string& tenHeDieuHanhMotLan();
// The PRETTY_NAME of an os-release file; "" when missing or empty.
std::string prettyNameTuTep(const std::string& path);

// Left to their features: pfOC, pfCC (free-mode profiles), zidoriBackupDep,
// webKhoa, dangChayKho, llmJobs, llmLoiMap, tranChong, juvWebSessMap,
// tenChatCache, ccChats, zidoriDaGhiDs, zidoriDemNho, zidoriXemNho,
// zidoriKhacBan, zidoriHuyDS, zidoriJuvcodeDS, zidoriCBDots, zidoriDemRAM,
// zidoriDemNap, zidoriKQGom, zidoriBangs, zidoriBackupRunLast,
// zidoriBackupOwnerBusy, zidoriCayDang.

// ---------------------------------------------------------------------------
// Add-ons, devices, skills, jobs, promises, messengers, vault, video, community

const RE2& reHDThe();
const RE2& reHDFence();
const RE2& reHDDK();
const RE2& gioHopLe();
const RE2& healthDayRE();
const RE2& healthDeviceRE();
const RE2& healthHashRE();
const RE2& khungBackRe();
const RE2& tinSlugRe();
const RE2& tinNgayRe();
const RE2& tinTagsRe();
const RE2& tinConvRe();
const RE2& tinSoDuongRe();
const RE2& tinImgRe();
const RE2& tinSrcRe();
const RE2& tinAltRe();
const RE2& tinDataURLRe();
const RE2& hcAnToan();
const RE2& skillCodeRe();
const RE2& jobRxBiMat();
const RE2& jobRxTenHang();
const RE2& jobRxToanSo();
const RE2& reTenEP();
const RE2& reHuaID();
const RE2& reHuaXNJ();
const RE2& reHuaDaiHeThong();
const RE2& voiceCloneIDRe();
const RE2& zhMsgIDRe();
const RE2& zhKeyIDRe();
const RE2& zhMarkerIDRe();
const RE2& zhNickUIDRe();
const RE2& zxThreadRe();
const RE2& zxTepIDRe();
const RE2& iosReFile();
const RE2& iosReChi();
const RE2& iosReCanh();
const RE2& iosReItem();
const RE2& iosReIdMoi();
const RE2& iosReMau();
const RE2& iosReTen();
const RE2& iosReSo();
const RE2& iosReBatch();
const RE2& iosReSha();
const RE2& iosReShaTrong();
const RE2& iosRePh();
const RE2& iosReTenPt();
const RE2& iosReTenMau();
const RE2& iosReTenGiong();
const RE2& vidIDRe();
const RE2& rozuReHexPid();
const RE2& rozuReSha();
const RE2& blogViewRe();
const RE2& blogPathRe();
const RE2& studyIDRe();
const RE2& reViralRel();

const StrSet& khoeBangOK();
const StrSet& khoeLoaiOK();
const StrSet& khoeNguonOK();
const StrSet& phimA3();
const StrSet& phimThoLive();
const StrSet& dynBoQua();
const StrSet& slashLegacy();
const StrSet& huaLamDuoc();
const StrSet& zhCmds();
const StrSet& zxKenhDuoc();
const StrSet& iosCanh();
const StrSet& iosDonVi();
const StrSet& iosChuND();
const StrSet& blogTruong();
const StrSet& forumCamKhoa();
const StrSet& forumBoxHopLe();

// News picture hosts served without the proxy: host → path prefix ("" any path).
const StrMap<std::string>& tinAnhMienCho();
const StrMap<std::string>& slashGhim();
struct HuaXNChu {
  std::string tieuDe;
  std::string moTa;
};
const StrMap<HuaXNChu>& huaXNChu();
const StrMap<std::string>& huaXNChotHD();

// Ports of the voice engines; the active one starts at the first.
inline constexpr std::array<int, 3> voicePorts{8790, 8791, 8792};
std::atomic<int>& voiceActivePrt();

// Once per process.
std::chrono::system_clock::time_point hostLenLuc();
// 32 random bytes made at start, never stored: the editor's ticket key.
const std::array<uint8_t, 32>& iosBiMat();
// JUV_IOS_THU_BO_QUA_FROM was exactly "1" at start.
bool iosThuBoQuaFrom();

// Left to their features: harnessRunners, harnessFlows and onlinePipelines
// (tables of their features' functions), voiceQueue, rozuP2P, qoxHuongDanCache,
// qoxDoiNopLanCuoi, qoxTepDS, chupLiveCache, dynShaNho, heThongNho,
// dynskillLogMu, hcFormMo, hcKho, skillTre, huaXNJobs, tgBatLaiAt, voiceJobs,
// soJuvv, nhapKho, xem, ios, iosNguCanhKho, iosNguCanhDoc, iosNguonKho,
// iosNguonDoc, rozuKeo, rozuP2PViTri, rozuTimCache, baiTapCheckers, blogSua,
// studyChungReg, studyDeNghiReg. The guarded picture clients khungAvaClient
// and tinAnhHTTP are in guarded_client.h.

}  // namespace juv::server
