#include "internal/server/features/prompt/agent_prompt.h"

#include "internal/base/text.h"
#include "internal/httpd/http.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/prompt/prompt.h"

namespace juv::server {

namespace {

const char* const kVoiceChatHelp =
    "juv voice-chat — báo tiến độ bằng giọng nói khi người dùng đang nói chuyện với bạn qua chế độ voice chat.\n"
    "\n"
    "Lệnh:\n"
    "  juv voice-chat update <id> \"<câu ngắn>\"   báo một bước đang làm (đọc to cho người dùng)\n"
    "  juv voice-chat done <id> \"<câu kết>\"      báo đã xong lượt này, kèm kết quả chính\n"
    "<id> là số thập phân ghi ở đầu lời nhắn voice chat mà bạn nhận được.\n"
    "\n"
    "Khi nào báo:\n"
    "  - Ngay khi bắt đầu một việc mất hơn vài giây (đọc nhiều tệp, chạy lệnh dài, cài đặt).\n"
    "  - Khi đổi sang bước khác hẳn, hoặc khi gặp lỗi cần người dùng biết.\n"
    "  - Luôn kết thúc lượt bằng đúng một lần done.\n"
    "\n"
    "Độ dài:\n"
    "  - Mỗi câu update tối đa khoảng 20 từ, nói như người thật, không đọc đường dẫn hay mã dài.\n"
    "  - Câu done tối đa khoảng 40 từ: điều đã làm được và việc người dùng cần làm tiếp (nếu có).\n"
    "  - Không đọc lại nguyên văn câu hỏi của người dùng.\n"
    "\n"
    "Mã trả về:\n"
    "  409  lượt voice chat này đã kết thúc (đã done hoặc người dùng đã nói câu mới) — đừng báo tiếp cho id này.\n"
    "  404  không có lượt voice chat với id đó — kiểm tra lại id, đừng đoán.\n";

const char* const kMediumConfigGuide =
    "Hướng dẫn công cụ cấu hình của chat (dành cho trợ lý):\n"
    "\n"
    "1. Đọc cấu hình: gọi juv-config (GET) để xem chat đang dùng playlist nào (`playlist`), LLM nào (`llm`), "
    "danh sách playlist có sẵn (`playlists`: id, ten, so_nguon, tran_ctx, co_san).\n"
    "2. Đổi playlist: PUT juv-config với playlist=<id> lấy đúng từ danh sách; playlist rỗng đưa chat về chuỗi mặc "
    "định. "
    "KHÔNG đoán id — nếu không chắc, hỏi lại người dùng.\n"
    "3. Nhân bản rồi sửa: playlist_nhan_ban=true (hoặc một tên) tạo bản sao của playlist đang dùng rồi áp bản sao; "
    "sửa bản sao bằng playlist_sua, không sửa playlist có sẵn.\n"
    "4. Trần context: tran_ctx=<số token>, từ 8000 trở lên; máy chủ tự kẹp về mức lớn nhất mà playlist dùng được và "
    "báo lại tran_ctx đang áp và toi_da.\n"
    "5. Đổi model: doi_model với tên model đúng như trong danh sách nguồn; không bịa tên model.\n"
    "6. Sức khoẻ nguồn: xem trạng thái từng nguồn trong playlist trước khi khuyên đổi.\n"
    "7. Thêm khoá API hoặc tài khoản: hướng dẫn người dùng tự chạy `juv llm` trên máy; khoá KHÔNG bao giờ đi qua "
    "chat, dòng lệnh, log hay tệp.\n"
    "\n"
    "Quy tắc: trả lời câu hỏi về model và context bằng số liệu đọc được từ juv-config, không dựa vào trí nhớ; "
    "khi một playlist dùng chung cho nhiều chat (canh_bao), nói rõ cho người dùng trước khi đổi.\n";

const char* const kMediumHelp =
    "Mình có thể giúp bạn:\n"
    "- Playlist LLM: xem chat đang dùng playlist nào, đổi sang playlist khác, nhân bản và chỉnh một playlist.\n"
    "- Nhà cung cấp và tài khoản: hướng dẫn thêm khoá API hoặc đăng nhập tài khoản bằng lệnh `juv llm` "
    "(khoá không bao giờ gửi qua chat).\n"
    "- Model: liệt kê model của từng nguồn, đổi model cho chat.\n"
    "- Context: xem và đổi trần context (từ 8000 token trở lên).\n"
    "- Âm thanh: bật tắt giọng đọc và voice chat cho chat này.\n"
    "Lệnh liên quan: juv llm --help, juv voice-chat --help, juv chat --help.\n";

const char* const kLlmHelp =
    "juv llm — quản lý nguồn LLM của máy này: khoá API, tài khoản, model, nguồn và playlist.\n"
    "\n"
    "  juv llm keys               liệt kê khoá API đã thêm (chỉ hiện phần đầu đã che)\n"
    "  juv llm keys them          thêm khoá: máy sẽ mở biểu mẫu để NGƯỜI DÙNG tự dán khoá\n"
    "  juv llm accounts           liệt kê tài khoản nhà cung cấp đã đăng nhập\n"
    "  juv llm models [nguồn]     liệt kê model của một nguồn\n"
    "  juv llm sources            liệt kê nguồn và sức khoẻ của từng nguồn\n"
    "  juv llm playlists          liệt kê playlist\n"
    "\n"
    "Quy tắc: khoá API và mật khẩu KHÔNG BAO GIỜ đi qua chat, dòng lệnh, log hay tệp. "
    "Nếu người dùng dán khoá vào chat, nhắc họ thu hồi khoá đó và thêm lại qua biểu mẫu.\n";

const char* const kMemHelp =
    "juv mem — bộ nhớ chung của dự án, lưu trên cloud dưới dạng cây.\n"
    "\n"
    "  juv mem ls [đường-dẫn]         xem các nút con\n"
    "  juv mem doc <đường-dẫn>        đọc một nút\n"
    "  juv mem ghi <đường-dẫn> <nd>   ghi hoặc thay nội dung một nút\n"
    "  juv mem tim <từ khoá>          tìm trong bộ nhớ của dự án\n"
    "\n"
    "Ghi điều bền lâu (quyết định, quy ước, cách chạy dự án), không ghi bí mật hay dữ liệu tạm.\n";

const char* const kWebJSON =
    "Phần mềm mình đang dùng chỉ đọc được câu trả lời ở dạng JSON, đúng khuôn này:\n"
    "{\"noi_dung\": \"…điều bạn muốn nói…\", \"tool_call\": null, \"ket_thuc\": true}\n"
    "Nếu cần chạy một công cụ trước khi trả lời xong, bạn giúp mình ghi như sau:\n"
    "{\"noi_dung\": \"…\", \"tool_call\": {\"name\": \"bash\", \"arguments\": {\"command\": \"…\"}}, "
    "\"ket_thuc\": false}\n"
    "Mỗi lần chỉ trả đúng MỘT đối tượng JSON, không có chữ nào bên ngoài. "
    "ket_thuc là true khi đã xong, false khi cần chạy công cụ trước. "
    "Bạn đừng tự bịa kết quả của công cụ nhé: mình sẽ gửi kết quả thật ở lượt sau. Cảm ơn bạn!";

const char* const kWebJSONRetry =
    "Mình copy câu vừa rồi vào phần mềm thì nó không đọc được. Bạn trả lại giúp mình đúng một đối tượng JSON, "
    "không thêm chữ bên ngoài:\n"
    "{\"noi_dung\": \"…\", \"tool_call\": null, \"ket_thuc\": true}\n"
    "hoặc, khi cần chạy công cụ:\n"
    "{\"noi_dung\": \"…\", \"tool_call\": {\"name\": \"bash\", \"arguments\": {\"command\": \"…\"}}, "
    "\"ket_thuc\": false}";

std::map<std::string, std::string> buildFallbacks() {
  return {
      {"juv_ui_inject_tool",
       "[Công cụ: {{LABEL}}]\n{{DESC_LINE}}Chạy lệnh này trong terminal của máy này:\n    {{CMD}}\n"
       "{{ARGS_LINE}}Chạy xong hãy đọc kết quả rồi tiếp tục. (Tự thay giá trị <…> cho phù hợp.)"},
      {"juv_ui_help_intro",
       "juv — bộ lệnh cho AGENT đang chạy bên trong Quillaro (JUV).\n"
       "Máy này có sẵn app JUV; những việc dưới đây gọi thẳng bằng lệnh, KHÔNG cần curl/bash/python,\n"
       "chạy y nhau trên Linux, macOS và Windows."},
      {"juv_ui_help_outro",
       "Thêm --help sau lệnh để xem hướng dẫn chi tiết, vd: juv chat --help\n"
       "Cần việc chưa có trong danh sách: xem juv tools (mini-app) hoặc gọi thẳng bằng juv api."},
      {"web_tool_text",
       "BẮT BUỘC trả đúng MỘT trong hai dạng dưới đây. Không chữ ngoài thẻ. Không giả lập kết quả tool.\n\n"
       "1) Gọi tool (có thể nhiều thẻ; JSON phải có \"name\" + \"arguments\"):\n<tool_call>\n"
       "{\"name\":\"bash\",\"arguments\":{\"command\":\"…\"}}\n</tool_call>\n\n"
       "2) Trả lời cuối (không gọi tool):\n<answer>\n…nội dung…\n</answer>"},
      {"web_tool_text_retry",
       "Câu vừa rồi thiếu hoặc sai cấu trúc bắt buộc. CHỈ trả lại đúng một trong hai dạng, không thêm chữ ngoài "
       "thẻ:\n\n<tool_call>\n{\"name\":\"bash\",\"arguments\":{\"command\":\"…\"}}\n</tool_call>\n\nhoặc:\n\n"
       "<answer>\n…nội dung trả lời cuối…\n</answer>"},
      {"juv_web", kWebJSON},
      {"juv_web_retry", kWebJSONRetry},
      {"juv_help_voice-chat", kVoiceChatHelp},
      {"pi_medium_juv_config", kMediumConfigGuide},
      {"pi_medium_help", kMediumHelp},
      {"juv_help_llm", kLlmHelp},
      {"juv_help_mem", kMemHelp},
      {"juv_confirm",
       "Suy nghĩ kỹ trước khi làm. Diễn giải lại những gì bạn hiểu để tôi xác nhận. Và dùng juv form để hỏi tôi "
       "những gì bạn chưa chắc chắn chứ không tự đoán mò."},
  };
}

// One URL path segment: "/" is escaped too.
std::string motDoanDuong(const std::string& s) {
  std::string e = httpd::EscapePath(s), out;
  for (char c : e) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> agentPromptMacDinh() { return buildFallbacks(); }

std::string LayAgentPrompt(auth::CloudCore& cloud, const std::map<std::string, std::string>& fb,
                           const std::string& rawName, const std::string& macDinh) {
  std::string name = TrimSpace(rawName);
  if (name.empty()) return macDinh;
  std::string base = macDinh;
  if (auto it = fb.find(name); it != fb.end() && !it->second.empty()) base = it->second;
  auto a = cloud.callRaw("GET", "/api/app/prompts/" + motDoanDuong(name), std::nullopt);
  if (a.ok() && a.status >= 200 && a.status <= 299) {
    std::string t = TrimSpace(a.body);
    if (!t.empty()) base = t;
  }
  return TrimSpace(base).empty() ? macDinh : base;
}

std::string dienBienPrompt(const std::string& text, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return text;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    auto it = vars.find(text.substr(open + 2, close - open - 2));
    if (it == vars.end()) {
      // Not a known key: keep "{{" and look again right after it, so a
      // placeholder that starts inside this one is still found.
      out.append(text, i, open + 2 - i);
      i = open + 2;
      continue;
    }
    out.append(text, i, open - i);
    out += it->second;
    i = close + 2;
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::string Prompt::layAgentPrompt(const std::string& name, const std::string& macDinh) {
  return LayAgentPrompt(s_.cloud, nhacSan_, name, macDinh);
}

void Prompt::handleAgentPrompt(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isLoopbackRequest(r)) {
    writeJSON(w, 403, nlohmann::ordered_json{{"ok", false}, {"error", "chỉ nhận từ localhost"}});
    return;
  }
  std::string name = TrimSpace(r.Query("name"));
  if (name.empty() || name.find_first_of("./\\") != std::string::npos ||
      name.find_first_of(" \t\r\n\v\f") != std::string::npos) {
    writeJSON(w, 400, nlohmann::ordered_json{{"ok", false}, {"error", "tên prompt không hợp lệ"}});
    return;
  }
  std::map<std::string, std::string> vars;
  for (const auto& [k, v] : r.QueryAll()) {
    if (k != "var") continue;
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[v.substr(0, eq)] = v.substr(eq + 1);
  }
  std::string macDinh;
  if (auto it = nhacSan_.find(name); it != nhacSan_.end()) macDinh = it->second;
  std::string text = dienBienPrompt(layAgentPrompt(name, macDinh), vars);
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(text);
}

}  // namespace juv::server
