#include <cstdlib>

#include "internal/logx/log.h"
#include "internal/server/tables.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

#define MORE_PATTERNS(X)                                                                                         \
  /* add-on management, market and frame shell */                                                                \
  X(reHDThe, R"re((?is)</?\s*(tool_call|tool_calls|function_call|answer|system)\b[^>]*>)re")                     \
  X(reHDFence, R"re(={3,}\s*/?\s*ZIDORI_DATA\s*={3,})re")                                                        \
  X(reHDDK, R"re([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])re")                                                           \
  X(gioHopLe, R"re(^([01]\d|2[0-3]):[0-5]\d$)re")                                                                \
  X(healthDayRE, R"re(^\d{4}-\d{2}-\d{2}$)re")                                                                   \
  X(healthDeviceRE, R"re(^[A-Za-z0-9._-]{1,64}$)re")                                                             \
  X(healthHashRE, R"re(^[a-fA-F0-9]{64}$)re")                                                                    \
  X(khungBackRe, R"re(^/(?:[a-z0-9][a-z0-9-]{0,32}(?:/[a-z0-9-]{1,32})?)?$)re")                                  \
  X(tinSlugRe, R"re(^[a-z0-9-]{1,64}$)re")                                                                       \
  X(tinNgayRe, R"re(^\d{4}-\d{2}-\d{2}$)re")                                                                     \
  X(tinTagsRe, R"re(^[a-z0-9-]{1,64}(,[a-z0-9-]{1,64}){0,2}$)re")                                                \
  X(tinConvRe, R"re(^[A-Za-z0-9_-]{1,80}$)re")                                                                   \
  X(tinSoDuongRe, R"re(^[1-9][0-9]{0,17}$)re")                                                                   \
  X(tinImgRe, R"re((?is)<img\b[^>]*>)re")                                                                        \
  X(tinSrcRe, R"re((?is)\bsrc\s*=\s*"([^"]*)")re")                                                               \
  X(tinAltRe, R"re((?is)\balt\s*=\s*"([^"]*)")re")                                                               \
  X(tinDataURLRe, R"re(^data:([a-z]+/[a-z0-9.+-]+);base64,([A-Za-z0-9+/]+={0,2})$)re")                           \
  /* skills, slash commands and step harness */                                                                  \
  X(hcAnToan, R"re(^[A-Za-z0-9_./:=@%+,^-]+$)re")                                                                \
  X(skillCodeRe, R"re(^[A-Z][A-Z0-9_]{2,63}$)re")                                                                \
  /* job queue */                                                                                                \
  X(jobRxBiMat, R"re((?i)(key|token|secret|pass|auth|cookie))re")                                                \
  X(jobRxTenHang, R"re(^[A-Za-z0-9_.-]{1,40}$)re")                                                               \
  X(jobRxToanSo, R"re(^[0-9]+$)re")                                                                              \
  /* promise radar */                                                                                            \
  X(reTenEP, R"re(^[a-z0-9_-]{1,32}$)re")                                                                        \
  X(reHuaID, R"re(^h_[a-z2-7]{26}$)re")                                                                          \
  X(reHuaXNJ, R"re(^[0-9a-f]{16}$)re")                                                                           \
  X(reHuaDaiHeThong, R"re((?i)🔒|🔐|🛡\x{FE0F}?|h[oộ]p\s+h[eệ]\s+th[oố]ng)re")                       \
  /* messenger bridges and voice */                                                                              \
  X(voiceCloneIDRe, R"re(^[a-z0-9][a-z0-9-]{1,39}$)re")                                                          \
  X(zhMsgIDRe, R"re(^[A-Za-z0-9_\-]{1,64}$)re")                                                                  \
  X(zhKeyIDRe, R"re(^[A-Za-z0-9]{4,32}$)re")                                                                     \
  X(zhMarkerIDRe, R"re(^[A-Za-z0-9_\-]{8,64}$)re")                                                               \
  X(zhNickUIDRe, R"re(^[A-Za-z0-9_-]{1,40}$)re")                                                                 \
  X(zxThreadRe, R"re(^[A-Za-z0-9_\-]{1,64}$)re")                                                                 \
  X(zxTepIDRe, R"re(^[0-9a-f]{32}$)re")                                                                          \
  /* video editor */                                                                                             \
  X(iosReFile, R"re(^[A-Za-z0-9._ -]{1,80}\.(mp4|mov|m4v|jpg|jpeg|png|heic|webp)$)re")                           \
  X(iosReChi, R"re(^(text|canh|phu)\[[0-9]{1,3}\]$)re")                                                          \
  X(iosReCanh, R"re(^canh\[[0-9]{1,3}\]$)re")                                                                    \
  X(iosReItem, R"re(^i([0-9]{1,4}|[0-9a-f]{2}[0-9A-Za-z]{6,9})$)re")                                             \
  X(iosReIdMoi, R"re(^i[0-9a-f]{2}[0-9A-Za-z]{6,9}$)re")                                                         \
  X(iosReMau, R"re(^#[0-9A-Fa-f]{6}$)re")                                                                        \
  X(iosReTen, R"re(^[A-Za-z0-9_-]{1,60}$)re")                                                                    \
  X(iosReSo, R"re(^-?[0-9]{1,5}(\.[0-9]{1,3})?$)re")                                                             \
  X(iosReBatch, R"re(^[0-9a-f]{8,32}$)re")                                                                       \
  X(iosReSha, R"re(^[0-9a-f]{64}$)re")                                                                           \
  X(iosReShaTrong, R"re([0-9a-fA-F]{64})re")                                                                     \
  X(iosRePh, R"re(^ph:[A-Za-z0-9/_-]{1,100}$)re")                                                                \
  X(iosReTenPt, R"re(^([A-Za-z_][A-Za-z0-9_]*)(\[[0-9]+\])?$)re")                                                \
  X(iosReTenMau, R"re(^([A-Za-z_][A-Za-z0-9_]*)\[\*\]$)re")                                                      \
  X(iosReTenGiong, R"re(^([iI][0-9A-Za-z]*[0-9][0-9A-Za-z]*|[gG][0-9]+)$)re")                                    \
  X(vidIDRe, R"re([^a-z0-9-]+)re")                                                                               \
  X(rozuReHexPid, R"re(^[0-9a-fA-F-]{32,40}$)re")                                                                \
  X(rozuReSha, R"re(^[0-9a-f]{64}$)re")                                                                          \
  /* community, learning and error reports */                                                                    \
  X(blogViewRe, R"re(/\.juv/blog-view/(\d+)\.html$)re")                                                          \
  X(blogPathRe, R"re(^(title|headline|summary|detail(\.\d{1,3}(\.li\.\d{1,3}|\.cell\.\d{1,3}\.\d{1,3})?)?)$)re") \
  X(studyIDRe, R"re(^[0-9a-f]{32}$)re")                                                                          \
  X(reViralRel, R"re(^(viec|viec/\d+|admin/(thong-ke|tho-khoa(/[0-9a-f]{1,32})?|tam-dung|chay-tiep|tran-cho))$)re")

enum : size_t {
#define X(name, text) k_##name,
  MORE_PATTERNS(X)
#undef X
      kMoreSingles
};

}  // namespace

const PatternTable& morePatterns() {
  static const PatternTable t({
#define X(name, text) {#name, text},
      MORE_PATTERNS(X)
#undef X
  });
  return t;
}

#define X(name, text) \
  const RE2& name() { return morePatterns().at(k_##name); }
MORE_PATTERNS(X)
#undef X

// ---------------------------------------------------------------------------
// Sets

const StrSet& khoeBangOK() {
  static const StrSet s = {"buoc", "nhanh", "chuoi_deu"};
  return s;
}

const StrSet& khoeLoaiOK() {
  static const StrSet s = {"ngay", "tuan", "thang", "quy", "nam", "toan"};
  return s;
}

const StrSet& khoeNguonOK() {
  static const StrSet s = {"sensor_ios", "sensor_android", "health_ios", "health_android"};
  return s;
}

const StrSet& phimA3() {
  static const StrSet s = {"enter", "return", "tab", "backspace", "esc", "escape"};
  return s;
}

const StrSet& phimThoLive() {
  static const StrSet s = [] {
    StrSet k = {"delete", "f5", "shift+cmdorctrl+z", "cmdorctrl+shift+z"};
    for (const char* nav : {"left", "right", "up", "down", "home", "end", "pageup", "pagedown"}) {
      k.insert(nav);
      k.insert(std::string("shift+") + nav);
    }
    for (char c : std::string_view("acvxzyf")) k.insert(std::string("cmdorctrl+") + c);
    return k;
  }();
  return s;
}

const StrSet& dynBoQua() {
  static const StrSet s = {".git", "node_modules", ".DS_Store"};
  return s;
}

const StrSet& slashLegacy() {
  static const StrSet s = {"note", "config", "juv-config", "keppo"};
  return s;
}

const StrSet& huaLamDuoc() {
  static const StrSet s = {"chot", "quy-tac", "xoa", "go"};
  return s;
}

const StrSet& zhCmds() {
  static const StrSet s = {"list_threads", "find", "read", "send", "reply", "new"};
  return s;
}

const StrSet& zxKenhDuoc() {
  static const StrSet s = {"desktop-app", "ios-app", "app-android"};
  return s;
}

const StrSet& iosCanh() {
  static const StrSet s = {"left", "center", "right"};
  return s;
}

const StrSet& iosDonVi() {
  static const StrSet s = {"chu", "tu", "dong"};
  return s;
}

const StrSet& iosChuND() {
  static const StrSet s = {"chu", "chu_phu", "t"};
  return s;
}

const StrSet& blogTruong() {
  static const StrSet s = {"title", "headline", "summary", "detail", "status", "audience"};
  return s;
}

const StrSet& forumCamKhoa() {
  static const StrSet s = {"webid", "author_webid", "author_name", "email"};
  return s;
}

const StrSet& forumBoxHopLe() {
  static const StrSet s = {"gop_y", "bao_loi", "cam_on"};
  return s;
}

// ---------------------------------------------------------------------------
// Maps

// Picture hosts of the news board. The makers' host names are deployment
// settings; the video site's thumbnail host is its public one.
namespace {
constexpr const char* kMediaHost = "media.juv.example";
constexpr const char* kThumbHost = "i.ytimg.com";
constexpr const char* kWebHost = "www.juv.example";
constexpr const char* kShortHost = "juv.example";
constexpr const char* kTinAnhPrefix = "/api/public/tin/anh/";
}  // namespace

const StrMap<std::string>& tinAnhMienCho() {
  static const StrMap<std::string> m = {
      {kMediaHost, ""}, {kThumbHost, ""}, {kWebHost, kTinAnhPrefix}, {kShortHost, kTinAnhPrefix}};
  return m;
}

const StrMap<std::string>& slashGhim() {
  static const StrMap<std::string> m = {
      {"update", "self_update"}, {"remote", "toggle_remote"}, {"web", "web_skill"}, {"batngochua", "easter_egg"}};
  return m;
}

const StrMap<HuaXNChu>& huaXNChu() {
  static const StrMap<HuaXNChu> m = {
      {"ep-khoa",
       {"Nhập khoá endpoint của Radar",
        "Gõ khoá bí mật của endpoint dưới đây. Khoá đi thẳng vào máy này, không qua chat."}}};
  return m;
}

const StrMap<std::string>& huaXNChotHD() {
  static const StrMap<std::string> m = {{"xong", "ĐÃ XONG"},
                                        {"chua_xong", "CHƯA XONG"},
                                        {"huy", "ĐÃ HUỶ"},
                                        {"bo_de_xuat", "bỏ đề xuất của LLM"},
                                        {"mo_lai", "mở lại (chờ)"}};
  return m;
}

std::atomic<int>& voiceActivePrt() {
  static std::atomic<int> port{voicePorts[0]};
  return port;
}

// ---------------------------------------------------------------------------
// Once per process

const std::array<uint8_t, 32>& iosBiMat() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    // Tickets signed with a guessable key would be forgeable: refuse to run.
    if (!platform::RandomBytes(k.data(), k.size())) logx::Fatalf("không tạo được khoá ký vé ios");
    return k;
  }();
  return key;
}

bool iosThuBoQuaFrom() {
  static const bool on = [] {
    const char* v = std::getenv("JUV_IOS_THU_BO_QUA_FROM");
    bool yes = v != nullptr && std::string_view(v) == "1";
    if (yes) {
      logx::Line(
          "[ios] CẢNH BÁO: JUV_IOS_THU_BO_QUA_FROM=1 — bỏ kiểm tra hội thoại gọi có đang chạy (chỉ dùng khi thử)");
    }
    return yes;
  }();
  return on;
}

}  // namespace juv::server
