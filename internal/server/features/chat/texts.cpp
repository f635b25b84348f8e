// The chat relay's small rules and texts: remote-access settings, ids, the
// explanations of refusals, the pairing guidance and the sent-items filter.
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/features/chat/chat.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

std::string chuCuaCau(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first n code points of UTF-8 text and whether it was longer.
std::pair<std::string, bool> dauKyTu(const std::string& s, size_t n) {
  size_t i = 0, seen = 0;
  while (i < s.size()) {
    if (seen == n) return {s.substr(0, i), true};
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++seen;
  }
  return {s, false};
}

}  // namespace

std::string firstLine(const std::string& text, size_t n) {
  std::string line = TrimSpace(text.substr(0, text.find('\n')));
  auto [head, longer] = dauKyTu(line, n);
  return longer ? head + "…" : line;
}

std::string giaiThichLoiMay(int status, const std::string& cloudText, const std::string& account) {
  switch (status) {
    case 401:
      return "máy này chưa đăng nhập Xivor (hoặc phiên đã hết hạn) — đăng nhập lại rồi gửi.";
    case 403:
      return "cuộc chat kia đã bật Remote Access nhưng CHƯA thêm tài khoản của bạn (" + account +
             ") vào danh sách Thành viên cộng tác — hai cuộc chat đang thuộc hai tài khoản khác nhau. "
             "Nhờ chủ cuộc chat đó thêm vào rồi gửi lại.";
    case 404:
      return "mã cộng tác không đúng hoặc đã hết hạn — xin lại mã mới từ chủ cuộc chat đó.";
    case 409:
    case 410:
      return "cuộc chat bên kia không còn mở hoặc đã đóng đường truy cập từ xa — nhờ họ mở lại.";
    default:
      break;
  }
  if (status == 502 && !cloudText.empty()) return cloudText;
  if (cloudText.empty()) return fmt::format("máy chủ từ chối (HTTP {})", status);
  return fmt::format("máy chủ từ chối (HTTP {}): {}", status, cloudText);
}

std::string huongDanGhep(const nlohmann::json& a) {
  std::string ma = chuCuaCau(a, "ma");
  std::string spaced;
  // The code's characters one by one, separated by single spaces.
  for (size_t i = 0; i < ma.size();) {
    auto [one, more] = dauKyTu(ma.substr(i), 1);
    if (!spaced.empty()) spaced += ' ';
    spaced += one;
    i += one.size();
    (void)more;
  }
  std::string may = chuCuaCau(a, "may_dich");
  int64_t conv = 0;
  if (auto it = a.find("conv_dich"); it != a.end() && it->is_number()) conv = static_cast<int64_t>(it->get<double>());
  std::string title = chuCuaCau(a, "conv_dich_title");
  int64_t het = 0;
  if (auto it = a.find("ma_het_han"); it != a.end() && it->is_number()) het = static_cast<int64_t>(it->get<double>());
  std::time_t t = static_cast<std::time_t>(het);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = "🔐 CẦN GHÉP NỐI — lời nhắn CHƯA gửi, đang được giữ lại.\n   MÃ: " + spaced + "\n";
  out += "   Nhờ người dùng mở JUV ở máy " + (may.empty() ? std::string("kia") : may) + ", vào " +
         fmt::format("cuộc chat #{}", conv);
  if (!title.empty()) out += " '" + title + "'";
  out += fmt::format(", nhập mã trên (hết hạn lúc {:02d}:{:02d}, sau 5 phút).\n", tm.tm_hour, tm.tm_min);
  out += "   Ghép xong lời nhắn tự gửi đi, trả lời tự bơm về đây; trong hạn ghép thì nhắn thẳng, khỏi nhập mã.";
  auto bao = a.find("da_bao_may_dich");
  if (bao == a.end() || !bao->is_boolean() || !bao->get<bool>())
    out +=
        "\n   ⚠ Máy đó đang không kết nối: bật JUV + Remote machine access ở máy đó, form nhập mã sẽ tự hiện khi nó "
        "nối "
        "lại.";
  return out;
}

nlohmann::ordered_json locHopThuGui(const std::string& body, const std::string& from, const std::string& id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto items = j.find("items");
  if (items == j.end() || !items->is_array()) return out;
  for (auto item : *items) {
    if (!item.is_object()) continue;
    auto dir = item.find("direction");
    if (dir == item.end() || !dir->is_string() || dir->get<std::string>() != "sent") continue;
    auto fc = item.find("from_conv");
    if (fc == item.end()) continue;
    bool same = false;
    if (fc->is_number_integer()) {
      same = std::to_string(fc->get<int64_t>()) == from;
    } else if (fc->is_string()) {
      same = fc->get<std::string>() == from;
    }
    if (!same) continue;
    auto iid = item.find("id");
    if (!id.empty() && (iid == item.end() || !iid->is_string() || !iid->get<std::string>().starts_with(id))) continue;
    if (iid != item.end() && iid->is_string() && iid->get<std::string>().size() > 16)
      *iid = iid->get<std::string>().substr(0, 16);
    out.push_back(std::move(item));
    if (out.size() == 10) break;
  }
  return out;
}

}  // namespace juv::server
