#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/logx/log.h"
#include "internal/server/tables.h"

namespace juv::server {

// ---------------------------------------------------------------------------
// Building blocks

PatternTable::PatternTable(std::vector<PatternRow> rows)
    : rows_(std::move(rows)), slots_(std::make_unique<Slot[]>(rows_.size())) {}

void PatternTable::compileAll() const {
  for (size_t i = 0; i < rows_.size(); ++i) (void)at(i);
}

const RE2& PatternTable::at(size_t i) const {
  const PatternRow& row = rows_.at(i);
  Slot& slot = slots_[i];
  std::call_once(slot.once, [&] {
    RE2::Options opt;
    opt.set_log_errors(false);
    auto re = std::make_unique<RE2>(row.text, opt);
    if (!re->ok()) logx::Fatalf("mẫu {} không biên dịch được: {}", row.name, re->error());
    slot.re = std::move(re);
  });
  return *slot.re;
}

std::array<const PatternTable*, 3> patternTables() { return {&corePatterns(), &llmPatterns(), &morePatterns()}; }

void compileAllPatterns() {
  for (const PatternTable* t : patternTables()) t->compileAll();
}

void prepareTables() {
  (void)hostStartedAt();
  (void)qdBootAt();
  (void)hostLenLuc();
  (void)iosBiMat();
  (void)iosThuBoQuaFrom();
}

std::optional<std::vector<uint8_t>> parseIP(std::string_view text) {
  std::string s(text);
  std::vector<uint8_t> b(16);
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) {
    b.resize(4);
    return b;
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(cidr.substr(0, slash));
  std::string_view bitsText = cidr.substr(slash + 1);
  if (!ip || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  IPNet n;
  n.v4_ = ip->size() == 4;
  if (bits > static_cast<int>(ip->size()) * 8) return std::nullopt;
  n.bits_ = bits;
  std::copy(ip->begin(), ip->end(), n.addr_.begin());
  for (int i = 0; i < 16; ++i) {  // keep only the network part
    int keep = std::clamp(bits - i * 8, 0, 8);
    n.addr_[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return n;
}

bool IPNet::Contains(std::span<const uint8_t> ip) const {
  static constexpr uint8_t kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // IPv4-in-IPv6 addresses are IPv4 addresses, for either kind of network.
  if (ip.size() == 16 && std::memcmp(ip.data(), kV4InV6, 12) == 0) ip = ip.subspan(12);
  if (ip.size() != (v4_ ? 4u : 16u)) return false;
  for (int i = 0; i * 8 < bits_; ++i) {
    int keep = std::min(bits_ - i * 8, 8);
    uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
    if ((ip[i] & mask) != addr_[i]) return false;
  }
  return true;
}

TextReplacer::TextReplacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].first.empty()) std::abort();  // an empty text would match everywhere
    byFirst_[static_cast<uint8_t>(pairs_[i].first[0])].push_back(static_cast<uint16_t>(i));
  }
}

std::string TextReplacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (uint16_t k : byFirst_[static_cast<uint8_t>(s[i])]) {
      const auto& [from, to] = pairs_[k];
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Patterns of the server core and subsystems 3 to 11

namespace {

#define CORE_PATTERNS(X)                                                                                                                                         \
  /* server core */                                                                                                                                              \
  X(reAssetTinh, R"re((src|href)="(/(?:js|css|vendor|plugins)/[^"?]+\.(?:js|css))")re")                                                                          \
  X(reDuongAbs, R"re((^|[\s"'(:=,])(/[^/\s"'),;]+(?:/[^/\s"'),;]*)+))re")                                                                                        \
  X(reDuongWin, R"re([A-Za-z]:\\[^\s"']*)re")                                                                                                                    \
  /* cloud booking proxy */                                                                                                                                      \
  X(reBookingRel, R"re(^(me|slots|mine|reservations(/\d+)?|admin/(grants|slots(/open|/\d+(/confirm|/close)?)?))$)re")                                            \
  /* agent integrations: the escape character, then a CSI sequence */                                                                                            \
  X(reANSI,                                                                                                                                                      \
    "\x1b"                                                                                                                                                       \
    R"re(\[[0-9;]*[a-zA-Z])re")                                                                                                                                  \
  /* agent control and terminal views */                                                                                                                         \
  X(affixKhoangTrangRe, R"re([\s\p{Cc}]+)re")                                                                                                                    \
  X(tepThe, R"re(\[Đã upload ([^\]]+?)(?: - nếu cần base64 thì [^\]]*)?\])re")                                                                                   \
  X(chanLaHTML, R"re((?i)<(a|b|strong|i|em|u|span|br)\b)re")                                                                                                     \
  X(chanLaMD, R"re(\[[^\]]+\]\(https?://|\*\*.+\*\*)re")                                                                                                         \
  X(chanThe, R"re(<(/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*)>)re")                                                                                                       \
  X(chanHref, R"re((?i)\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'))re")                                                                                                 \
  X(chanStyle, R"re((?i)\bstyle\s*=\s*(?:"([^"]*)"|'([^']*)'))re")                                                                                               \
  X(chanMauCSS, R"re((?i)^\s*(color|background|background-color)\s*:\s*#([0-9a-f]{3}|[0-9a-f]{6})\s*$)re")                                                       \
  X(chanURLOk, R"re(^https?://[^\x00-\x20\x7f"<>\\]+$)re")                                                                                                       \
  X(chanVatBo, R"re((?is)<(script|style)\b[^>]*>.*?(?:</(?:script|style)\s*>|$))re")                                                                             \
  X(chanMDLink, R"re(\[([^\]]+)\]\(([^)\s]+)\))re")                                                                                                              \
  X(chanMDDam, R"re(\*\*(.+?)\*\*)re")                                                                                                                           \
  X(chanMDNg, R"re(\*([^*]+)\*|\b_([^_]+)_\b)re")                                                                                                                \
  X(chanLoc,                                                                                                                                                     \
    R"re(\x1b\[[0-9;:]*m|\x1b\]8;;(?:https?://[^\x00-\x20\x7f\x1b\x07\\"<>]+)?(?:\x1b\\|\x07)|\x1b\]8;[^\x07\x1b]*(?:\x1b\\|\x07)?|[\x00-\x1f\x7f])re")          \
  X(chanGiu, R"re(^(?:\x1b\[[0-9;:]*m|\x1b\]8;;(?:https?://[^\x00-\x20\x7f\x1b\x07\\"<>]+)?(?:\x1b\\|\x07))$)re")                                                \
  /* projects, conversations and views */                                                                                                                        \
  X(reHtmlKhoiThe,                                                                                                                                               \
    R"re((?i)</?(p|div|h[1-6]|li|tr|br|ul|ol|table|blockquote|pre|hr|dt|dd|figure|figcaption|details|summary|caption)\b[^>]*>)re")                               \
  X(reHtmlBoNoiDung, R"re((?is)<(script|style|noscript|template)\b.*?</(script|style|noscript|template)\s*>)re")                                                 \
  X(reHtmlThe, R"re((?s)<[^>]*>)re")                                                                                                                             \
  X(reHtmlDongTrong, R"re(\n{2,})re")                                                                                                                            \
  X(modelTierHopLe, R"re(^[a-z]{0,20}$)re")                                                                                                                      \
  X(sessionIDHopLe, R"re(^[A-Za-z0-9._:-]{1,128}$)re")                                                                                                           \
  X(projectmanDeviceRe, R"re(^[A-Za-z0-9._-]{1,128}$)re")                                                                                                        \
  X(reLoneTag, R"re((?is)<\s*/?\s*(script|iframe|object|embed|link|meta|form)\b[^>]*>)re")                                                                       \
  X(reOnAttr, R"re((?is)\son[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re")                                                                                          \
  X(reBadURL, R"re((?is)\s(href|src|action)\s*=\s*("|')?\s*(javascript|data|vbscript):[^"'\s>]*("|')?)re")                                                       \
  X(ansiRe,                                                                                                                                                      \
    R"re(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|\x1b\[[0-9;?]*[ -/]*[@-~]|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f])re")                                         \
  X(urlRe, R"re(https?://[^\s<>"'`|\\^]+)re")                                                                                                                    \
  /* agent chat: screens of the agent programs */                                                                                                                \
  X(claudeSpinnerRe, R"re(^\s*[^\p{L}\p{N}\s⏺⎿❯─│>]\s+\p{L}[\p{L}'’ -]{0,40}…)re")                                                                 \
  X(claudeBorderRe, R"re(^[─━]{8,}$)re")                                                                                                                         \
  X(codexWorkingRe, R"re(^\s*[•◦]\s+\p{L}[\p{L} ]*\(\s*[0-9hms ]+•\s*esc to interrupt\))re")                                                                     \
  X(codexWorkedRe, R"re(^\s*Worked for [0-9hms ]+\s*•\s*\d{1,2}:\d{2})re")                                                                                       \
  X(cursorSpinnerRe, R"re(^[\x{2800}-\x{28FF}]{1,3}\s+\p{L})re")                                                                                                 \
  X(commandcodeSpinnerRe, R"re(^[·○◇☆✧⌘]\s+\p{L}[\p{L}'’ -]{0,40}…(\s+(esc to interrupt.*|[0-9]+))?$)re")                                                        \
  /* supervision and delegation */                                                                                                                               \
  X(reMayKhac, R"re(^[A-Za-z0-9._-]{1,128}$)re")                                                                                                                 \
  X(canhManNhieu,                                                                                                                                                \
    R"re(\b\d{1,2}:\d{2}(:\d{2})?\b|\b\d+[hms](\s*\d+[ms])*\b|[↑↓]\s*[\d.]+[kKmM]?|\b\d+(\.\d+)?%|\$[0-9]+\.[0-9]{2}|[\x{2800}-\x{28ff}◐◓◑◒✻✶✳✢·✽⌘])re")         \
  X(qaRacRe,                                                                                                                                                     \
    R"re((?m)^\s*[^\p{L}\p{N}\s⏺⎿❯─│>]\s+\p{L}[\p{L}'’ -]{0,40}…|running Stop hook|esc to interrupt|\(\d+s ·|🧠|⏵⏵|bypass ?permissions)re") \
  X(qaReWorking, R"re((?i)(──+|—+)\s*(?:[●◦•]\.*\s*Working\b|.{0,20}?Keppo đang suy nghĩ(?:\s|─|—|$)))re")                                                       \
  X(qaReThanhPi, R"re(↑.*↓.*\$)re")                                                                                                                              \
  X(qaReCursorWorking, R"re((?i)^[\x{2800}-\x{28FF}\s]*Working\b.*\btokens\b)re")                                                                                \
  X(qaReCursorTip, R"re(^(Tip:\s|→\s*Add a follow-up))re")                                                                                                       \
  X(qaReCursorDuoi, R"re((?i)^((·\s*)?esc cancel|preserve context\.?)$)re")                                                                                      \
  X(qaReCursorThanh, R"re(^\[[^\]]+\].*[▓░]+.*\d+%)re")                                                                                                          \
  X(qaBoMaMau,                                                                                                                                                   \
    R"re(\x1b\[[0-9;?]*[a-zA-Z]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][A-Za-z0-9]|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f])re")                                        \
  X(qaKhungRe, R"re([\x{2500}-\x{257F}\x{2580}-\x{259F}\x{25A0}-\x{25FF}])re")                                                                                   \
  X(qaBoSoLuot, R"re((?i)^\s*(?:\[PromptID #[0-9a-f]+\]|#[0-9a-f]+)\s+)re")                                                                                      \
  X(qaTheDauDong, R"re((?mi)^\s*(?:\[PromptID #([0-9a-f]+)\]|#([0-9a-f]+))(?:\s|$))re")

enum : size_t {
#define X(name, text) k_##name,
  CORE_PATTERNS(X)
#undef X
      kCoreSingles
};

constexpr std::array<std::string_view, 8> kDangerTags = {"script", "iframe", "object", "embed",
                                                         "link",   "meta",   "style",  "form"};

// Rows 1 to 9 of the built-in screen patterns share this line prefix.
constexpr std::string_view kHetLuotDau =
    R"re((?m)^[ \t⎿⚠️✗✖×■▲!│┃└]*(?:(?:(?:api )?[a-z_]*error(?: from provider[^:\n]*)?|resource_exhausted[^:\n]*): *){0,2})re";

const std::vector<CanhMauHang>& canhMauHangRows() {
  static const std::vector<CanhMauHang> rows = [] {
    const char* hetLuot[] = {
        R"re(individual quota reached)re",
        R"re(you(?:'|’)ve hit your\b[^\n]{0,40}?\blimit)re",
        R"re(you(?:'|’)ve reached (?:today(?:'|’)s|your)\b[^\n]{0,40}?\blimit)re",
        R"re((?:claude (?:ai )?)?usage limit (?:reached|exceeded))re",
        R"re(free (?:usage (?:limit reached|exceeded)|limit reached))re",
        R"re((?:output token )?rate.?limit(?:ed\b| (?:exceeded|reached)))re",
        R"re((?:429\b[^\n]{0,30}(?:too many|rate)|too many requests))re",
        R"re((?:you(?:'re| are) )?out of (?:credits|quota))re",
        R"re(your credit balance is (?:too low|exhausted))re",
    };
    std::vector<CanhMauHang> v;
    auto add = [&v](std::string loai, std::string mau) {
      v.push_back({std::move(loai), "", std::move(mau), true, true, true});
    };
    for (const char* end : hetLuot) add("het_luot", std::string(kHetLuotDau) + end);
    add("het_luot",
        R"re((?m)^[ \t⎿⚠️✗✖×■▲!│┃└]*api error: *(?:429\b|request rejected \(429\)))re");
    add("xac_nhan",
        R"re((do you want to|\(y/n\)|\[y/n\]|❯\s*1\.\s*yes|permission required|approve\?|yes,\s*and\s*don't\s*ask\s*again|apply\s+patch\?))re");
    add("gia_tien", R"re(\$[0-9]+\.[0-9]{2})re");
    return v;
  }();
  return rows;
}

const size_t kPairTagsAt = kCoreSingles;
const size_t kCanhMauAt = kPairTagsAt + kDangerTags.size();

}  // namespace

const PatternTable& corePatterns() {
  static const PatternTable t([] {
    std::vector<PatternRow> rows = {
#define X(name, text) {#name, text},
        CORE_PATTERNS(X)
#undef X
    };
    for (std::string_view tag : kDangerTags) {
      std::string tg(tag);
      rows.push_back(
          {"rePairTags[" + tg + "]", R"re((?is)<\s*)re" + tg + R"re(\b[^>]*>.*?<\s*/\s*)re" + tg + R"re(\s*>)re"});
    }
    // The code watch ignores case in every built-in row.
    const auto& hang = canhMauHangRows();
    for (size_t i = 0; i < hang.size(); ++i) {
      rows.push_back({"canhMauMacDinh[" + std::to_string(i + 1) + "]", "(?i)" + hang[i].mau});
    }
    return rows;
  }());
  return t;
}

#define X(name, text) \
  const RE2& name() { return corePatterns().at(k_##name); }
CORE_PATTERNS(X)
#undef X

const std::array<std::string_view, 8>& dangerTags() { return kDangerTags; }

const std::vector<const RE2*>& rePairTags() {
  static const std::vector<const RE2*> v = [] {
    std::vector<const RE2*> out;
    for (size_t i = 0; i < kDangerTags.size(); ++i) out.push_back(&corePatterns().at(kPairTagsAt + i));
    return out;
  }();
  return v;
}

const std::vector<CanhMauHang>& canhMauMacDinhHang() { return canhMauHangRows(); }

const std::vector<CanhMau>& canhMauMacDinh() {
  static const std::vector<CanhMau> v = [] {
    std::vector<CanhMau> out;
    const auto& hang = canhMauHangRows();
    for (size_t i = 0; i < hang.size(); ++i) {
      // The table owns the pattern for the life of the process: no owner here.
      std::shared_ptr<const RE2> re(std::shared_ptr<const RE2>(), &corePatterns().at(kCanhMauAt + i));
      out.push_back({hang[i].loai, hang[i].agent, std::move(re)});
    }
    return out;
  }();
  return v;
}

// ---------------------------------------------------------------------------
// Networks, zone, sets and maps

namespace {

IPNet mustNet(std::string_view cidr) {
  auto n = IPNet::Parse(cidr);
  if (!n) logx::Fatalf("mạng {} không hợp lệ", cidr);
  return *n;
}

}  // namespace

const std::vector<IPNet>& rfc1918() {
  static const std::vector<IPNet> v = {mustNet("10.0.0.0/8"), mustNet("172.16.0.0/12"), mustNet("192.168.0.0/16")};
  return v;
}

const IPNet& cgnatDaiIP() {
  static const IPNet n = mustNet("100.64.0.0/10");
  return n;
}

const FixedZone& tinhNangNgayVN() {
  static const FixedZone z{"VN", std::chrono::seconds(25200)};
  return z;
}

const StrSet& moDunKhoaNgoai() {
  static const StrSet s;
  return s;
}

const StrSet& agentSetupIDs() {
  static const StrSet s = {"claude",      "codex", "cursor", "kiro",       "opencode",
                           "antigravity", "grok",  "hermes", "keppo-mini", "keppo-medium"};
  return s;
}

const StrSet& systemAgentIDs() {
  static const StrSet s = {"opencode", "keppo-mini", "keppo-medium"};
  return s;
}

const StrSet& uiCommandActions() {
  static const StrSet s = {"overlay"};
  return s;
}

const StrSet& configMuc() {
  static const StrSet s = {"llm", "note"};
  return s;
}

const StrMap<std::string>& giuNhan() {
  static const StrMap<std::string> m = {
      {"15p", "Tự tắt sau 15 phút"}, {"1h", "Tự tắt sau 1 giờ"}, {"luon", "Giữ luôn không tắt"}};
  return m;
}

// ---------------------------------------------------------------------------
// Text replacers

const TextReplacer& chanEsc() {
  // The forms with a trailing backslash come first, so that a written-out
  // string terminator becomes ESC and one backslash.
  static const TextReplacer r({{R"(\e\\)", "\x1b\\"},
                               {R"(\033\\)", "\x1b\\"},
                               {R"(\x1b\\)", "\x1b\\"},
                               {R"(\e)", "\x1b"},
                               {R"(\033)", "\x1b"},
                               {R"(\x1b)", "\x1b"}});
  return r;
}

const TextReplacer& mentionBoDau() {
  static const TextReplacer r = [] {
    const std::pair<const char*, const char*> groups[] = {
        {"à á ả ã ạ ă ằ ắ ẳ ẵ ặ â ầ ấ ẩ ẫ ậ", "a"},
        {"è é ẻ ẽ ẹ ê ề ế ể ễ ệ", "e"},
        {"ì í ỉ ĩ ị", "i"},
        {"ò ó ỏ õ ọ ô ồ ố ổ ỗ ộ ơ ờ ớ ở ỡ ợ", "o"},
        {"ù ú ủ ũ ụ ư ừ ứ ử ữ ự", "u"},
        {"ỳ ý ỷ ỹ ỵ", "y"},
        {"đ", "d"},
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [letters, plain] : groups) {
      std::string_view rest(letters);
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        pairs.emplace_back(std::string(rest.substr(0, sp)), plain);
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
      }
    }
    return TextReplacer(std::move(pairs));
  }();
  return r;
}

// ---------------------------------------------------------------------------
// Once per process, errors, page template

namespace {

std::chrono::system_clock::time_point processStart() {
  static const auto t = std::chrono::system_clock::now();
  return t;
}

void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
}

constexpr std::string_view kChoDau = R"html(<!DOCTYPE html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>)html";

constexpr std::string_view kChoGiua = R"html(</title>
<style>
html, body { margin: 0; background: #fff; color: #111827; }
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; padding: 24px; box-sizing: border-box; min-height: 100vh; display: flex; align-items: center; justify-content: center; }
main { width: 100%; max-width: 900px; text-align: center; }
h1 { margin: 0; font-weight: 700; font-size: clamp(20px, 4.6vw, 48px); line-height: 1.3; white-space: pre-wrap; overflow-wrap: anywhere; }
p { margin: 14px 0 0; color: #6b7280; font-size: clamp(14px, 2.2vw, 20px); line-height: 1.5; white-space: pre-wrap; overflow-wrap: anywhere; }
</style>
</head>
<body>
<main>
<h1>)html";

}  // namespace

std::chrono::system_clock::time_point hostStartedAt() { return processStart(); }
std::chrono::system_clock::time_point qdBootAt() { return processStart(); }
std::chrono::system_clock::time_point hostLenLuc() { return processStart(); }

const Error errPkgAlreadyDone{"đã đạt sẵn"};
const Error errQDKhongCo{"không có bảng việc"};

std::string choMau(std::string_view text, std::string_view sub) {
  std::string out(kChoDau);
  appendEscaped(out, text);
  out += kChoGiua;
  appendEscaped(out, text);
  out += "</h1>\n";
  if (!sub.empty()) {
    out += "<p>";
    appendEscaped(out, sub);
    out += "</p>\n";
  }
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace juv::server
