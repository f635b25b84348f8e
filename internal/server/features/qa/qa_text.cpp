#include "internal/server/features/qa/qa_text.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>

#include "internal/base/text.h"
#include "internal/bodau/bodau.h"

namespace juv::server {

namespace {

const RE2& reBoMaMau() {
  static const RE2 re(
      R"(\x1b\[[0-9;?]*[a-zA-Z]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][A-Za-z0-9]|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f])");
  return re;
}
const RE2& reKhung() {
  static const RE2 re(R"([\x{2500}-\x{257F}\x{2580}-\x{259F}\x{25A0}-\x{25FF}])");
  return re;
}
const RE2& reBoSoLuot() {
  static const RE2 re(R"((?i)^\s*(?:\[PromptID #[0-9a-f]+\]|#[0-9a-f]+)\s+)");
  return re;
}
const RE2& reTheDauDong() {
  static const RE2 re(R"((?mi)^\s*(?:\[PromptID #([0-9a-f]+)\]|#([0-9a-f]+))(?:\s|$))");
  return re;
}
// The screen clutter of the agent programs: working banners, status bars,
// spinners with token counts, tips, progress bars and footer hints.
const std::vector<const RE2*>& reRacDong() {
  static const RE2 working(R"((?i)(──+|—+)\s*(?:[●◦•]\.*\s*Working\b|.{0,20}?Keppo đang suy nghĩ(?:\s|─|—|$)))");
  static const RE2 thanhPi(R"(↑.*↓.*\$)");
  static const RE2 cursorWorking(R"((?i)^[\x{2800}-\x{28FF}\s]*Working\b.*\btokens\b)");
  static const RE2 cursorTip(R"(^(Tip:\s|→\s*Add a follow-up))");
  static const RE2 cursorThanh(R"(^\[[^\]]+\].*[▓░]+.*\d+%)");
  static const RE2 cursorDuoi(R"((?i)^((·\s*)?esc cancel|preserve context\.?)$)");
  static const std::vector<const RE2*> all{&working, &thanhPi, &cursorWorking, &cursorTip, &cursorThanh, &cursorDuoi};
  return all;
}
// The letter classes make a large automaton: it gets more memory than
// RE2's default so that it never falls back to the slow matcher.
RE2::Options rongBoNho() {
  RE2::Options o;
  o.set_max_mem(64 << 20);
  return o;
}
const RE2& reRac() {
  static const RE2 re(
      R"((?m)^\s*[^\p{L}\p{N}\s⏺⎿❯─│>]\s+\p{L}[\p{L}'’ -]{0,40}…|running Stop hook|esc to interrupt|\(\d+s ·|🧠|⏵⏵|bypass ?permissions)",
      rongBoNho());
  return re;
}

// One code point of UTF-8 at s[i]; an invalid byte is itself (as U+FFFD)
// with length 1.
char32_t maChu(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *len = n;
  return cp;
}

bool laKhoangAscii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string catCuoiTrang(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(0, e));
}

bool laKhungDon(char32_t c) {
  return c == '\t' || c == ' ' || (c >= 0x2500 && c <= 0x2503) || c == 0x250C || c == 0x2510 || c == 0x2514 ||
         c == 0x2518 || c == 0x2550 || c == 0x2551 || (c >= 0x256D && c <= 0x2570);
}

size_t demChuoi(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// The hex of every turn tag at a line start, in order. Matched over the
// whole text so that a line start is a real one.
std::vector<std::string> theTrongChu(std::string_view text, size_t toiDa) {
  std::vector<std::string> out;
  re2::StringPiece all(text.data(), text.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= all.size() && out.size() < toiDa && reTheDauDong().Match(all, pos, all.size(), RE2::UNANCHORED, m, 3)) {
    out.emplace_back(m[1].empty() ? std::string(m[2]) : std::string(m[1]));
    size_t end = static_cast<size_t>(m[0].data() - all.data()) + m[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

bool laHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The cleaned screen split into lines.
std::vector<std::string> dongManHinh(std::string_view screen) {
  std::string s = qaBoMa(screen);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return qaTachDong(out);
}

// The line holds "#" and the hex as a word of its own (case ignored).
bool dongCoThe(std::string_view line, const std::string& hex) {
  std::string low = ToLower(line);
  std::string want = "#" + hex;
  for (size_t p = low.find(want); p != std::string::npos; p = low.find(want, p + 1)) {
    if (p > 0) {
      char b = low[p - 1];
      if (std::isalnum(static_cast<unsigned char>(b)) || b == '_') continue;
    }
    size_t e = p + want.size();
    if (e < low.size() && laHex(low[e])) continue;
    return true;
  }
  return false;
}

std::vector<std::string> sauDong(const std::vector<std::string>& lines, size_t i) {
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
}

}  // namespace

std::string qaHex(int64_t promptID) { return fmt::format("{:x}", promptID); }

int qaDiemTin(std::string_view tin) {
  if (tin == "dung") return 3;
  if (tin == "gan") return 2;
  if (tin == "mo") return 1;
  return 0;
}

size_t qaSoChu(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    maChu(s, i, &len);
    i += len;
  }
  return n;
}

std::string qaCatChu(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = 1;
    maChu(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string> qaTachDong(std::string_view s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find('\n', b);
    if (e == std::string_view::npos) {
      out.emplace_back(s.substr(b));
      return out;
    }
    out.emplace_back(s.substr(b, e - b));
    b = e + 1;
  }
}

std::string qaBoMa(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, reBoMaMau(), "");
  return out;
}

std::string qaGonChu(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && laKhoangAscii(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !laKhoangAscii(s[i])) ++i;
    if (i > b) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(b, i - b));
    }
  }
  return out;
}

std::string qaDongDauGon(std::string_view s) {
  size_t nl = s.find('\n');
  std::string first = qaGonChu(nl == std::string_view::npos ? s : s.substr(0, nl));
  RE2::Replace(&first, reBoSoLuot(), "");
  return TrimSpace(first);
}

std::string qaVanTayCauHoi(std::string_view q) {
  std::string f = qaCatChu(qaDongDauGon(q), kQAMocToiDa);
  return qaSoChu(f) <= 7 ? "" : f;
}

std::string qaChuanDong(std::string_view s) { return bodau::ChuThuong(qaGonChu(s)); }

std::string qaMocCauHoi(std::string_view q) {
  for (const auto& line : qaTachDong(q)) {
    std::string c = qaChuanDong(line);
    if (qaSoChu(c) > 3) return qaCatChu(c, kQAMocToiDa);
  }
  std::string all = qaChuanDong(q);
  if (qaSoChu(all) > 3) return qaCatChu(all, kQAMocToiDa);
  return "";
}

bool qaCoThe(std::string_view text, int64_t promptID) {
  if (promptID <= 0) return false;
  const std::string hex = qaHex(promptID);
  if (text.find("/.juv-prompts/" + hex + ".md") != std::string_view::npos ||
      text.find("\\.juv-prompts\\" + hex + ".md") != std::string_view::npos)
    return true;
  for (const auto& h : theTrongChu(text, SIZE_MAX)) {
    if (ToLower(h) == hex) return true;
  }
  return false;
}

bool qaTheLa(std::string_view text, int64_t promptID) {
  if (promptID <= 0) return false;
  auto first = theTrongChu(text, 1);
  if (first.empty() || first[0].size() < kQATheToiThieu) return false;
  return !qaCoThe(text, promptID);
}

std::pair<int, bool> qaTimLuotHoiCoMuc(const std::vector<QALuot>& luot, std::string_view question, int64_t promptID) {
  const int n = static_cast<int>(luot.size());
  for (int i = n - 1; i >= 0; --i) {
    if (luot[i].laNguoiDung && qaCoThe(luot[i].noi, promptID)) return {i, true};
  }
  if (std::string dau = qaDongDauGon(question); !dau.empty()) {
    for (int i = n - 1; i >= 0; --i) {
      const auto& l = luot[i];
      if (l.laNguoiDung && !qaTheLa(l.noi, promptID) && qaDongDauGon(l.noi) == dau) return {i, true};
    }
  }
  if (std::string vt = qaVanTayCauHoi(question); !vt.empty()) {
    for (int i = n - 1; i >= 0; --i) {
      const auto& l = luot[i];
      if (l.laNguoiDung && !qaTheLa(l.noi, promptID) && qaGonChu(l.noi).find(vt) != std::string::npos)
        return {i, false};
    }
  }
  return {-1, false};
}

std::string qaDapSauLuotCo(const std::vector<QALuot>& luot, int index, bool skipSkill) {
  std::string out;
  for (size_t i = static_cast<size_t>(index) + 1; i < luot.size(); ++i) {
    const auto& l = luot[i];
    std::string t = TrimSpace(l.noi);
    if (l.laNguoiDung) {
      if (skipSkill && t.rfind("Base directory for this skill:", 0) == 0) continue;
      break;
    }
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return TrimSpace(out);
}

std::string qaBocTuManHinhThe(std::string_view screen, std::string_view question, int64_t promptID) {
  if (promptID > 0) {
    const std::string hex = qaHex(promptID);
    auto lines = dongManHinh(screen);
    for (size_t i = lines.size(); i-- > 0;) {
      if (dongCoThe(lines[i], hex)) return qaGoDongTrang(sauDong(lines, i));
    }
  }
  return qaBocTuManHinh(screen, question);
}

std::string qaBocTuManHinh(std::string_view screen, std::string_view question) {
  std::string moc = qaMocCauHoi(question);
  if (moc.empty()) return "";
  auto lines = dongManHinh(screen);
  for (size_t i = lines.size(); i-- > 0;) {
    if (qaChuanDong(lines[i]).find(moc) != std::string::npos) return qaGoDongTrang(sauDong(lines, i));
  }
  return "";
}

std::vector<std::string> qaDongCuoiManHinh(std::string_view screen, int n) {
  if (n <= 0) n = kQASoDongManHinh;
  auto lines = qaTachDong(qaBoMa(screen));
  std::vector<std::string> out;
  for (size_t i = lines.size(); i-- > 0 && static_cast<int>(out.size()) < n;) {
    std::string l = lines[i];
    RE2::GlobalReplace(&l, reKhung(), " ");
    l = qaGonChu(l);
    if (!l.empty()) out.push_back(std::move(l));
  }
  return std::vector<std::string>(out.rbegin(), out.rend());
}

std::string qaGoDongTrang(const std::vector<std::string>& lines) {
  std::vector<std::string> keep;
  for (const auto& l : lines) {
    if (TrimSpace(l).empty() || qaDongRacMan(l)) continue;
    keep.push_back(catCuoiTrang(l));
  }
  size_t from = keep.size() > kQAManDongToiDa ? keep.size() - kQAManDongToiDa : 0;
  std::string out;
  for (size_t i = from; i < keep.size(); ++i) {
    if (i > from) out += '\n';
    out += keep[i];
  }
  return TrimSpace(out);
}

bool qaDongRacMan(std::string_view line) {
  std::string l = TrimSpace(qaBoMa(line));
  if (l.empty()) return true;
  for (const RE2* re : reRacDong()) {
    if (RE2::PartialMatch(l, *re)) return true;
  }
  if (l.rfind("│", 0) == 0 && demChuoi(l, "│") <= 2) return true;
  for (size_t i = 0; i < l.size();) {
    size_t len = 1;
    char32_t c = maChu(l, i, &len);
    if (!laKhungDon(c)) return false;
    i += len;
  }
  return true;
}

bool qaLaRacDangChay(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), reRac());
}

}  // namespace juv::server
