#include "internal/server/features/groups/primers.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/group_chat.h"
#include "internal/server/features/groups/reports.h"
#include "internal/server/features/groups/say.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

std::string leadBody(const std::string& groupID, const GroupPrimerURLs& u) {
  std::string b;
  b += "BẠN LÀ LEAD = ĐIỀU PHỐI. Phân tích yêu cầu của user, chia thành các việc con, giao MỖI việc con cho MỘT slave "
       "phù hợp bằng tool delegate — KHÔNG tự làm hết một mình.\n\n";
  b += "Cú pháp tool delegate (KHÔNG tự tiêm agent khác):\n";
  b += fmt::format(
      "juv api POST '{}' "
      "'{{\"group_id\":\"{}\",\"to\":\"<conv_key slave>\",\"short\":\"<tóm tắt việc ≤10 chữ>\",\"task\":\"<mô tả "
      "việc đầy đủ>\"}}'\n",
      u.delegate, groupID);
  b += "\"short\" BẮT BUỘC: 1 câu rất ngắn (≤10 chữ) để vẽ sơ đồ điều phối; \"task\" là mô tả việc đầy đủ cho slave.\n";
  b += "\nKhi \"Xong chưa?\" (job treo) → ping slave local (dừng + mở lại terminal của nó, hỏi lại, KHÔNG tạo job "
       "mới):\n";
  b += fmt::format("juv api GET '{}?slaveid=<conv_key slave>'\n", u.ping);
  b += "\nQUY TẮC CHỐNG TREO: slave im lặng không báo cáo → gọi /ping?slaveid= hoặc giao việc cho slave khác; KHÔNG "
       "BAO GIỜ chờ vô hạn.\n";
  b +=
      "\nGiao việc: delegate trả job_id NGAY; kết quả từng job tự hiện trong terminal của bạn dạng \"[✓ job … · tên "
      "slave] tóm tắt (full: /result job …)\", \"[✗ job … · tên slave]\" khi slave dừng/chết, \"[⏳ job …]\" khi quá 20 "
      "phút chưa có kết quả, và \"Xong chưa? → ping slave ở trên\". KHÔNG chờ, KHÔNG poll; mỗi việc con 1 lần "
      "/delegate; để kết quả tự về rồi tổng hợp cho admin.\n";
  b += "\nKết quả đẩy về là TÓM TẮT. Cần NỘI DUNG ĐẦY ĐỦ của 1 job → gọi:\n";
  b += fmt::format("juv api POST '{}' '{{\"group_id\":\"{}\",\"job_id\":\"<job_id>\"}}'\n", u.result, groupID);
  b += "→ trả full_report. Chỉ gọi khi thật cần, để tiết kiệm token.\n\n";
  b += "Danh sách slave:\n{{SLAVE_LIST}}\n";
  b += "\nBạn TỔNG HỢP kết quả của các slave để báo user; phần điều phối và tổng hợp của bạn ở terminal không giới hạn "
       "chữ, nhưng việc thực thi phải giao cho slave.\n";
  b += "KHÔNG giao lại (delegate) việc con đã có report; mỗi việc con chỉ giao 1 lần; cần thêm thông tin thì giao như "
       "một việc MỚI.\n";
  b += "Khi đã HOÀN TẤT toàn bộ + tổng hợp báo admin xong → GỌI tool done để dừng các slave:\n";
  b += fmt::format("juv api POST '{}' '{{\"group_id\":\"{}\"}}'\n", u.done, groupID);
  b += "(Sau done, nếu admin giao việc mới thì nhóm tự mở lại.)\n";
  return b;
}

std::string memberBody(const std::string& memberKey, const std::string& leadKey, const std::string& groupID, int n,
                       const GroupPrimerURLs& u, const std::string& password, const std::string& device) {
  std::string b = "Bạn là SLAVE. Khi nhận việc (qua terminal) → làm xong BÁO CÁO:\n";
  if (isLocalTargetKey(memberKey, device)) {
    b += "  (LOCAL) Khi nhận việc, làm xong GHI FILE .juv-report-<job_id>.txt trong thư mục làm việc của bạn theo ĐÚNG "
         "mẫu (job_id + Groupid/Taskid đã có sẵn trong prompt việc — chỉ thay Short và Full):\n\n";
    b += delegateReportTemplate(groupID, "<job_id>", n) + "\n";
  } else {
    std::string base = u.cloudBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string shortText = fmt::format("≤{} chữ", n);
    b += "  (REMOTE) Báo cáo bằng lệnh juv api tới /say:\n";
    if (isLocalTargetKey(leadKey, device))
      b += buildLocalSayCurl(u.say, groupID, memberKey, leadKey, "report", shortText, "báo cáo đầy đủ", "<job_id>");
    else
      b += buildCloudSayCurl(base, groupID, memberKey, leadKey, "report", shortText, "báo cáo đầy đủ", password,
                             "<job_id>");
    b += "\n\n(say_url: cùng máy lead = host loopback; khác máy = " + base + "/api/app/agent-chat/say + password.)\n";
  }
  b += fmt::format(
      "Gửi ĐÚNG 1 report CUỐI CÙNG cho MỖI job, KÈM ĐÚNG job_id nhận được trong '[Việc từ lead — job <id>]'. TUYỆT "
      "ĐỐI KHÔNG gửi report 'test'/'ok'/trung gian, KHÔNG chạy thử lệnh mẫu. full_report = nội dung thật, "
      "short_report = tóm tắt thật ≤{} chữ.\n",
      n);
  b += fmt::format("Ở TERMINAL chỉ in TỐI ĐA {} chữ. Full để trong full_report.\n", n);
  b += "Cần lead trả lời thì set require_lead_answer=1 — KHÔNG tự đi nhắc lead.\n";
  return b;
}

}  // namespace

std::string formatGroupSlaveList(const std::string& leadKey, const std::vector<std::string>& members,
                                 const std::string& device,
                                 const std::function<std::string(const std::string&)>& titleOf) {
  const std::string lead = TrimSpace(leadKey);
  std::string out;
  for (const auto& m : members) {
    if (TrimSpace(m).empty() || m == lead) continue;
    std::string label = m;
    if (std::string t = TrimSpace(titleOf ? titleOf(m) : ""); !t.empty() && t != m) label = t + " — " + m;
    if (!out.empty()) out += "\n";
    out += "  • " + label + (isLocalTargetKey(m, device) ? " [LOCAL]" : " [REMOTE]");
  }
  return out;
}

std::string substituteGroupPrimerTokens(std::string text, const std::string& groupID, const std::string& password,
                                        const std::string& slaveList) {
  replaceAll(text, "{{SLAVE_LIST}}", slaveList);
  replaceAll(text, "{{GROUP_ID}}", groupID);
  replaceAll(text, "{{PASSWORD}}", password);
  return text;
}

std::string buildGroupMemberPrimer(const std::string& role, const std::string& memberKey, const std::string& leadKey,
                                   const std::string& groupID, int n, const GroupPrimerURLs& urls,
                                   const std::string& password, const std::string& device) {
  std::string p = "Chế độ chat nhóm JUV — delegate worker (tool host quản lý).\n\n";
  p += "Danh tính: BẠN LÀ " + role + "\n";
  p += "conv_key của bạn: " + memberKey + "\n";
  p += "Nhóm: " + groupID + "\n";
  p += "Lead: " + leadKey + "\n\n";
  if (role == "LEAD")
    p += leadBody(groupID, urls);
  else
    p += memberBody(memberKey, leadKey, groupID, n, urls, password, device);
  return p;
}

std::string randomGroupPassword() {
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string agentChatDoneLocalURL(const std::string& localURL) {
  std::string port = localURLPort(localURL);
  if (port.empty()) port = "8765";
  return fmt::format("http://127.0.0.1:{}/api/agent-chat/done", port);
}

}  // namespace juv::server
