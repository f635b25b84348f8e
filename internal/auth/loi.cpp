#include "internal/auth/loi.h"

namespace juv::auth {

const char* const kMsgNoToken = "chưa đăng nhập";
const char* const kMsgChuaCoMa = "chưa có mã";
const char* const kMsgCanCapNhatGate = "bản JUV đã cũ — cần cập nhật";
const char* const kMsgSettingsQuaLon = "cấu hình vượt 16 MB";
const char* const kMsgNotFound = "không tìm thấy";

std::string loiJSON(const char* what) {
  std::string s = what;
  if (size_t cut = s.find("; last read:"); cut != std::string::npos) s.erase(cut);
  return s;
}

Loi ErrCanCapNhat(const CanCapNhatInfo& info) {
  Loi e{Kind::CanCapNhat, info.Message.empty() ? "JUV của bạn đã cũ — cần cập nhật" : info.Message};
  e.info = info;
  return e;
}

Loi HTTPLoi(int status, std::string body, std::string msg) {
  Loi e{Kind::HTTP, std::move(msg)};
  e.status = status;
  e.body = std::move(body);
  return e;
}

Loi XungDotSettings(std::string ban, int64_t version) {
  Loi e{Kind::XungDotSettings, "cấu hình đã bị người khác sửa"};
  e.body = std::move(ban);
  e.version = version;
  return e;
}

}  // namespace juv::auth
