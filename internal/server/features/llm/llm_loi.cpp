// The gateway's error vocabulary: one code, one status and one advice text
// per failure, the classification of provider errors and the merge of the
// attempts of a chain.
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "internal/server/core/json_reply.h"
#include "internal/server/features/llm/llm_cong.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/nguon.h"

namespace juv::server {

using llmutil::catTrang;
using llmutil::thuong;

namespace {

struct DongLoi {
  const char* ma;
  int status;
  const char* goiY;
};

const DongLoi kBangLoi[] = {
    {"het_quota", 429,
     "mọi đường đã chạy đều hết lượt — chờ Retry-After rồi gọi lại, hoặc thêm tài khoản/khoá trong JUV (/config llm)"},
    {"rate_limit", 429, "nhà cung cấp đang giới hạn tần suất — chờ Retry-After rồi gọi lại"},
    {"dang_ban", 429, "engine web đang bận lượt khác — chờ Retry-After rồi gọi lại"},
    {"prompt_qua_dai", 413,
     "prompt dài quá sức mọi đường đã thử (xem gioi_han) — cổng KHÔNG cắt; tự rút gọn hoặc dùng attachments"},
    {"hoi_thoai_qua_dai", 413,
     "hội thoại dài quá cửa sổ ngữ cảnh của nguồn đang dùng và playlist không còn nguồn lớn hơn — gõ /compact để nén "
     "rồi hỏi lại"},
    {"tu_choi", 422, "nhà cung cấp từ chối nội dung (bộ lọc an toàn)"},
    {"addon_chua_noi", 503, "addon QOX trên trình duyệt chưa nối với JUV — mở trình duyệt có addon QOX"},
    {"khong_man_hinh", 503, "trình duyệt không hiện (máy không màn hình/tab ẩn) — đường web không chạy được"},
    {"model_khong_co", 404,
     "không tài khoản/đường nào đang nhận model_name — bỏ model_name, chọn model khác hoặc đổi nguồn"},
    {"tang_khong_co", 501,
     "máy này chưa có đường đã chọn — bật não AI / dán khoá API / cài QOX trong JUV (xem từng mục engines_tried)"},
    {"het_gio", 504, "hết timeout_s mà chưa có trả lời"},
    {"qua_ngan", 502, "câu trả lời ngắn hơn min_chars"},
    {"json_hong", 502, "câu trả lời không phải JSON hợp lệ"},
    {"tat_ca_duong_hong", 502, "mọi đường đều hỏng vì lý do khác nhau — xem engines_tried"},
    {"loi_yeu_cau", 400,
     "yêu cầu gửi lên nhà AI không hợp lệ — thường lịch sử có tool-call JSON hỏng/cụt (không phải hết lượt)"},
    {"yeu_cau_sai", 400, "không đường nào chạy được với yêu cầu này (stream/tools chỉ đi cpa/api)"},
    {"chua_duoc_phep", 403, nullptr},
    {"dinh_kem_chi_loopback", 403, nullptr},
    {"dinh_kem_chi_noi_bo", 403, nullptr},
};

const DongLoi* timLoi(const std::string& ma) {
  for (const auto& d : kBangLoi)
    if (ma == d.ma) return &d;
  return nullptr;
}

}  // namespace

int llmMaHTTP(const std::string& ma) {
  const DongLoi* d = timLoi(ma);
  return d ? d->status : 0;
}

std::string llmLoiGoiY(const std::string& ma) {
  const DongLoi* d = timLoi(ma);
  return d && d->goiY ? d->goiY : "";
}

bool laKhongChay(const std::string& rc) {
  return rc == "doi_xuong_cuoi" || rc == "bo_qua" || rc == "web_khong_stream" || rc == "web_khong_tools";
}

bool laLoiCuaSo(const std::string& body) {
  static const RE2 dai(
      "(?i)context[_ ]length|context window|maximum context|input is too long|prompt is too long|token limit|too "
      "many tokens|exceeds the maximum number of (input )?tokens|input token count");
  static const RE2 khong(
      "(?i)max_?(completion_)?tokens|max.?output|payload|request entity|file size|image "
      "size|content-length");
  if (thuong(body).find("context_length_exceeded") != std::string::npos) return true;
  return RE2::PartialMatch(body, dai) && !RE2::PartialMatch(body, khong);
}

PhanLoai phanLoaiLoi(int status, const std::string& body) {
  static const RE2 so(R"((?i)(\d[\d,]*)\s*(tokens|characters))");
  static const RE2 soTran(R"((?i)tokens allowed\D{0,5}(\d[\d,]*))");
  static const RE2 nhip(R"((?i)rate.?limit|too many requests|per minute|\b[rt]pm\b)");
  static const RE2 quota(R"((?i)quota|exhausted|insufficient|per.?day|daily)");
  static const RE2 tuChoi(R"((?i)safety|blocked|content_filter|policy)");
  static const RE2 model(
      R"((?i)model[_ ]not[_ ]found|does not exist|unknown model|unknown provider for model|no such model|not a valid model)");
  if (cpa::LoiToolCallHong(body)) return {"loi_yeu_cau", 0, std::nullopt};
  if (status == 413 || ((status == 400 || status == 422) && laLoiCuaSo(body))) {
    GioiHan g;
    std::string n, unit;
    auto boPhay = [](std::string s) {
      s.erase(std::remove(s.begin(), s.end(), ','), s.end());
      return s;
    };
    if (RE2::PartialMatch(body, so, &n, &unit)) {
      g.so = std::stoll(boPhay(n));
      g.donVi = thuong(unit);
    } else if (RE2::PartialMatch(body, soTran, &n)) {
      g.so = std::stoll(boPhay(n));
      g.donVi = "tokens";
    }
    g.nguyenVan = cpa::shortErr(body);
    return {"prompt_qua_dai", 0, g};
  }
  if (RE2::PartialMatch(body, nhip) && !RE2::PartialMatch(body, quota)) return {"rate_limit", 20, std::nullopt};
  if (cpa::HetLuotHTTP(status, body) || RE2::PartialMatch(cpa::TrichLoiNha(body), quota))
    return {"het_quota", 300, std::nullopt};
  if ((status == 400 || status == 403) && RE2::PartialMatch(body, tuChoi)) return {"tu_choi", 0, std::nullopt};
  if (status == 404 || RE2::PartialMatch(body, model)) return {"model_khong_co", 0, std::nullopt};
  if (status == 504 || status == 408) return {"het_gio", 0, std::nullopt};
  return {"loi_nha_cung_cap", 0, std::nullopt};
}

Gop gopLoi(const std::vector<llmThu>& tried) {
  auto dem = [](const llmThu& t) { return !laKhongChay(t.rc) && t.rc != "ok"; };
  std::vector<const llmThu*> rieng, tinh;
  for (const auto& t : tried)
    if (!t.duoi && dem(t)) rieng.push_back(&t);
  if (!rieng.empty()) {
    tinh = rieng;
  } else {
    for (const auto& t : tried)
      if (dem(t)) tinh.push_back(&t);
  }
  if (tinh.empty()) return {400, "yeu_cau_sai", 0};
  std::vector<const llmThu*> that;
  for (const auto* t : tinh)
    if (t->rc != "tang_khong_co") that.push_back(t);
  if (that.empty()) that = tinh;
  std::string ma = that[0]->rc;
  bool giong = std::all_of(that.begin(), that.end(), [&](const llmThu* t) { return t->rc == ma; });
  if (!giong) {
    bool nhip = std::all_of(that.begin(), that.end(), [](const llmThu* t) {
      return t->rc == "het_quota" || t->rc == "rate_limit" || t->rc == "dang_ban";
    });
    ma = nhip ? "rate_limit" : "tat_ca_duong_hong";
  }
  int retry = 0;
  for (const auto* t : that)
    if (t->retry > 0 && (retry == 0 || t->retry < retry)) retry = t->retry;
  int status = llmMaHTTP(ma);
  if (status == 0) {
    ma = "tat_ca_duong_hong";
    status = 502;
  }
  return {status, ma, retry};
}

void llmLoi(httpd::ResponseWriter& w, int status, const std::string& ma, const std::string& message,
            const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json j{
      {"error", {{"message", message}, {"type", ma}, {"code", ma}}}, {"ma_loi", ma}, {"truncated", false}};
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  writeJSON(w, status, j);
}

}  // namespace juv::server
