// The text side of answer capture: a prompt's "#hex" tag in a turn, the
// question's first line, anchor and fingerprint, the three passes that find
// the prompt's user turn in a transcript, and reading an answer back off a
// terminal screen cleaned of the agent program's clutter. Pure functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::server {

// A transcript turn as the matching sees it.
struct QALuot {
  bool laNguoiDung = false;  // the reader's role text is exactly "Người dùng"
  std::string noi;
};

// Fixed sizes of the extraction.
inline constexpr size_t kQAManTronBo = 524288;  // screen tail read
inline constexpr int kQALuotDuoi = 120;         // transcript turns asked for
inline constexpr size_t kQAManDongToiDa = 30;   // lines of a screen answer
inline constexpr size_t kQAMocToiDa = 60;       // characters of an anchor or fingerprint
inline constexpr int kQASoDongManHinh = 20;     // screen lines shown for inspection
inline constexpr size_t kQATheToiThieu = 5;     // hex digits of another prompt's tag

// "#" and the prompt id in lower-case hexadecimal, without the "#".
std::string qaHex(int64_t promptID);
// The match kind's confidence: "dung" 3, "gan" 2, "mo" 1, else 0.
int qaDiemTin(std::string_view tin);

// Unicode code points, and the first n of them.
size_t qaSoChu(std::string_view s);
std::string qaCatChu(std::string_view s, size_t n);

// Escape sequences and control characters (but tab, line feed and carriage
// return) removed.
std::string qaBoMa(std::string_view s);

std::string qaGonChu(std::string_view s);
std::string qaDongDauGon(std::string_view s);
std::string qaVanTayCauHoi(std::string_view q);
std::string qaChuanDong(std::string_view s);
std::string qaMocCauHoi(std::string_view q);

// The turn carries this prompt's tag (or its prompt file's name).
bool qaCoThe(std::string_view text, int64_t promptID);
// The turn's first tag is another prompt's (at least five hex digits).
bool qaTheLa(std::string_view text, int64_t promptID);

// The index of the prompt's user turn (-1 when none) and whether the find
// was exact (tag or identical first line) rather than by fingerprint.
std::pair<int, bool> qaTimLuotHoiCoMuc(const std::vector<QALuot>& luot, std::string_view question, int64_t promptID);
// The agent turns after index up to the next user turn, joined by a blank
// line; skipSkill passes over the skill bodies injected as user turns.
std::string qaDapSauLuotCo(const std::vector<QALuot>& luot, int index, bool skipSkill);

// The answer read off a screen: after the prompt's tag line, else after the
// line holding the question's anchor; "" when neither is found.
std::string qaBocTuManHinhThe(std::string_view screen, std::string_view question, int64_t promptID);
std::string qaBocTuManHinh(std::string_view screen, std::string_view question);
// The last n (20 when n <= 0) non-empty cleaned lines, top to bottom.
std::vector<std::string> qaDongCuoiManHinh(std::string_view screen, int n);
// The answer lines: blank and junk lines dropped, trailing blanks cut, the
// last 30 kept, joined by line feeds.
std::string qaGoDongTrang(const std::vector<std::string>& lines);
bool qaDongRacMan(std::string_view line);
// Text of a turn still running (spinners, "esc to interrupt", ...).
bool qaLaRacDangChay(std::string_view text);

std::vector<std::string> qaTachDong(std::string_view s);

}  // namespace juv::server
