#include "internal/rodivaz/rodivaz.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

namespace juv::rodivaz {

namespace {

// The marker, captured whole: "[PromptID #" letters or digits "]".
const RE2& PromptRe() {
  static const RE2 re(R"((\[PromptID #[0-9A-Za-z]+\]))");
  return re;
}

constexpr int kDongMacDinh = 3;  // lines of a turn when none are given
constexpr int kDongToiDa = 100;
constexpr int kNutLen = 64, kNutXuong = 65;

}  // namespace

Result<MouseState> Session::Chuot() {
  if (!x_) return Err(ErrCanXV);
  auto k = x_->ChupKhung();
  if (!k.loi.empty()) return Err(k.loi);
  const auto& m = k.khung.M;
  return MouseState{!m.Mouse.empty() && m.Mouse != "none", m.SGR, k.khung.Snapshot.Alt};
}

Status Session::BanhXe(bool up, int lines, int x, int y, const Writer& w) {
  auto st = Chuot();
  if (!st) return st.error();
  if (!st->on) return Status::Ok();
  if (!w) return Err("rodivaz: không có đường ghi PTY");
  auto [cols, rows] = scr_ ? scr_->Size() : x_->Size();
  if (x < 0 || y < 0) {
    x = cols / 2;
    y = rows / 2;
  }
  x = std::clamp(x, 0, std::max(0, cols - 1)) + 1;
  y = std::clamp(y, 0, std::max(0, rows - 1)) + 1;
  std::string ev = ChuoiBanhXe(up, x, y, st->sgr);
  if (lines <= 0) lines = kDongMacDinh;
  if (lines > kDongToiDa) lines = kDongToiDa;
  int n = std::max(1, lines / 3);
  for (int i = 0; i < n; ++i) {
    if (auto s = w(ev); !s) return s;
  }
  return Status::Ok();
}

bool Session::Failed() const { return !x_ || x_->Hong(); }

Result<xv::KhungDai> Session::ChupDai(int64_t from, int count) {
  if (!x_) return Err(ErrCanXV);
  return x_->ChupDai(from, count);
}

DoiManSub Session::DoiMan() {
  auto [q, cancel] = scr_->Notify();
  return {q, scr_->Done(), cancel};
}

Result<xv::VanBanKQ> Session::VanBanXV() {
  if (!x_) return Err(ErrCanXV);
  return x_->VanBanDay(false);
}

std::string ChuoiBanhXe(bool up, int x, int y, bool sgr) {
  if (x <= 0) x = 1;
  if (y <= 0) y = 1;
  int b = up ? kNutLen : kNutXuong;
  if (sgr) return fmt::format("\x1b[<{};{};{}M", b, x, y);
  std::string s = "\x1b[M";
  s += static_cast<char>(b + 32);
  s += static_cast<char>(std::min(x, 223) + 32);
  s += static_cast<char>(std::min(y, 223) + 32);
  return s;
}

std::vector<int> mocPrompt(const std::vector<std::string>& lines) {
  std::vector<int> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    re2::StringPiece m;
    if (!RE2::PartialMatch(lines[i], PromptRe(), &m)) continue;
    if (seen.insert(std::string(m)).second) out.push_back(static_cast<int>(i));
  }
  return out;
}

}  // namespace juv::rodivaz
