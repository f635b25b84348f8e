#include "internal/server/features/welcome/welcome.h"

#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/events.h"
#include "internal/server/core/services.h"

namespace juv::server {

const char* const kWelcomePromptBuiltin =
    "Đây là cuộc chat chào mừng tự động của một người vừa cài JUV lần đầu; họ chưa gõ gì cả. "
    "Đừng hỏi lại họ điều gì, hãy tự làm trọn ba việc sau:\n"
    "1. Tìm hiểu JUV: chạy \"{{JUV_BIN}} help\", và \"{{JUV_BIN}} <lệnh> -h\" cho lệnh nào cần hiểu kỹ hơn; "
    "rồi tự chọn những tính năng cơ bản nhất mà người mới nên biết trước.\n"
    "2. Viết một trang giới thiệu: đúng một file tinh-nang-co-ban-juv.html trong thư mục làm việc hiện tại, "
    "cho chủ máy đọc. Trang tự đủ (style và script nằm ngay trong file, không tải gì từ mạng), đẹp, đọc tốt trên "
    "điện thoại; lời lẽ đời thường, nói về lợi ích, không có cú pháp lệnh, tên cờ, JSON hay đường dẫn. Trên cùng, "
    "nổi bật nhất, là khối \"Bắt đầu từ đâu\" với ba bước: tạo một dự án; tạo một cuộc chat với agent mình quen "
    "dùng; chat để hỏi và nhờ cấu hình máy.\n"
    "3. Mở trang cho chủ máy xem bằng đúng lệnh \"{{JUV_BIN}} view <đường dẫn tuyệt đối tới file html>\", "
    "không bao giờ mở kiểu phủ toàn màn hình, vì người mới sẽ không biết cách thoát ra.\n"
    "Xong thì chào chủ máy bằng một câu ngắn và mời họ hỏi thêm.";

namespace {
const char* const kWelcomePromptPath = "/api/app/prompts/juv_welcome_prompt";

std::string thayHetChuoi(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}
}  // namespace

Welcome::Welcome(Services& s, ConvInjector& inject, std::string juvBin)
    : s_(s), inject_(inject), juvBin_(std::move(juvBin)) {}

Welcome::~Welcome() { stop(); }

void Welcome::stop() { tasks_.Stop(); }

void Welcome::seedInBackground() {
  tasks_.Go("welcome/maybeSeedWelcomeChat", [this] { maybeSeedWelcomeChat(); });
}

bool Welcome::welcomeAgentReady() {
  if (!s_.agentParts.agents) return false;
  auto r = s_.agentParts.agents->Do(kWelcomeAgent, agentwrapper::kAlive, nullptr);
  const std::string state = r.err.ok() ? TrimSpace(r.res.Info) : "fail";
  return state == "ok" || state == "unauth";
}

std::string Welcome::welcomePrompt() {
  std::string tmpl = kWelcomePromptBuiltin;
  auto a = s_.cloud.callRawBytes("GET", kWelcomePromptPath, std::nullopt);
  if (a.ok() && a.status >= 200 && a.status <= 299) {
    if (std::string body = TrimSpace(a.body); !body.empty()) tmpl = body;
  }
  return thayHetChuoi(tmpl, "{{JUV_BIN}}", juvBin_);
}

void Welcome::maybeSeedWelcomeChat() {
  if (!s_.core) return;
  auto projects = s_.core->ListProjects();
  if (!projects.ok()) {
    logx::Printf("welcome: không đọc được danh sách dự án: {}", projects.error().msg);
    return;
  }
  if (!projects->empty()) return;
  if (!welcomeAgentReady()) {
    logx::Printf("welcome: {} chưa dùng được → bỏ qua phần chào mừng", kWelcomeAgent);
    return;
  }
  auto p = s_.core->CreateProject(kWelcomeProject, "");
  if (!p.ok()) {
    logx::Printf("welcome: tạo dự án lỗi: {}", p.error().msg);
    return;
  }
  auto c = s_.core->CreateConversation(p->ID, kWelcomeAgent, kWelcomeTitle);
  if (!c.ok()) {
    logx::Printf("welcome: tạo cuộc chat lỗi: {}", c.error().msg);
    return;
  }
  if (Status st = inject_.injectConvPrompt(c->ID, welcomePrompt(), "", ""); !st.ok()) {
    logx::Printf("welcome: chèn câu hỏi vào cuộc chat {} lỗi: {}", c->ID, st.error().msg);
    return;
  }
  if (s_.events)
    s_.events->send(nlohmann::ordered_json{{"type", "welcome:ready"}, {"project_id", p->ID}, {"conv_id", c->ID}});
  logx::Printf("welcome: đã dựng dự án {} + cuộc chat {} ({}) và gửi câu hỏi giới thiệu", p->ID, c->ID, kWelcomeTitle);
}

}  // namespace juv::server
