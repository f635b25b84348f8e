#include <fstream>

#include "internal/server/tables.h"

namespace juv::server {

namespace {

#define LLM_PATTERNS(X)                                                                                                                                                                                                                                                                    \
  /* LLM gateway */                                                                                                                                                                                                                                                                        \
  X(reLLMSo, R"re((?i)(\d[\d,]*)\s*(tokens|characters))re")                                                                                                                                                                                                                                \
  X(reLLMSoTran, R"re((?i)tokens allowed\D{0,5}(\d[\d,]*))re")                                                                                                                                                                                                                             \
  X(reLLMDai,                                                                                                                                                                                                                                                                              \
    R"re((?i)context[_ ]length|context window|maximum context|input is too long|prompt is too long|token limit|too many tokens|exceeds the maximum number of (input )?tokens|input token count)re")                                                                                        \
  X(reLLMKhongPhaiCtx,                                                                                                                                                                                                                                                                     \
    R"re((?i)max_?(completion_)?tokens|max.?output|payload|request entity|file size|image size|content-length)re")                                                                                                                                                                         \
  X(reLLMQuota, R"re((?i)quota|exhausted|insufficient|per.?day|daily)re")                                                                                                                                                                                                                  \
  X(reLLMNhip, R"re((?i)rate.?limit|too many requests|per minute|\b[rt]pm\b)re")                                                                                                                                                                                                           \
  X(reLLMTuChoi, R"re((?i)safety|blocked|content_filter|policy)re")                                                                                                                                                                                                                        \
  X(reLLMModel,                                                                                                                                                                                                                                                                            \
    R"re((?i)model[_ ]not[_ ]found|does not exist|unknown model|unknown provider for model|no such model|not a valid model)re")                                                                                                                                                            \
  X(reNghiDai, R"re((?i)per.?day|daily|exhausted|insufficient_quota|billing|credit)re")                                                                                                                                                                                                    \
  X(reLLMCat, R"re("finish_reason"\s*:\s*"length")re")                                                                                                                                                                                                                                     \
  X(reLLMNha, R"re(^[a-z0-9][a-z0-9-]*$)re")                                                                                                                                                                                                                                               \
  X(reLLMQoxMa, R"re(^qox:[a-z0-9][a-z0-9-]*$)re")                                                                                                                                                                                                                                         \
  X(reLLMPLID, R"re(^(pl-[0-9a-f]{6}|pl-preset-[a-z0-9-]{1,30})$)re")                                                                                                                                                                                                                      \
  X(reLLMJob, R"re(^[0-9a-f]{16}$)re")                                                                                                                                                                                                                                                     \
  X(reLLMThe, R"re((?s)<[^>]*>)re")                                                                                                                                                                                                                                                        \
  X(reLLMXuong, R"re((?i)<br\s*/?>|</(p|div|li|h[1-6]|tr|pre|blockquote)>)re")                                                                                                                                                                                                             \
  X(reLLMDongDu, R"re(\n{3,})re")                                                                                                                                                                                                                                                          \
  X(reLLMRaoJSON, R"re((?s)^\s*```[a-zA-Z]*\s*\n?(.*?)\n?\s*```\s*$)re")                                                                                                                                                                                                                   \
  X(reWebToolCall, R"re((?s)<tool_call>\s*(.*?)\s*</tool_call>)re")                                                                                                                                                                                                                        \
  X(reWebAnswer, R"re((?s)<answer>\s*(.*?)\s*</answer>)re")                                                                                                                                                                                                                                \
  X(ocModeRe, R"re(^(BUILD|PLAN)\b)re")                                                                                                                                                                                                                                                    \
  X(ocModelRe, R"re(^opencode/[a-z0-9._-]{1,60}$)re")                                                                                                                                                                                                                                      \
  /* assistant configuration */                                                                                                                                                                                                                                                            \
  X(reDuongDan, R"re(\S*/\S*)re")                                                                                                                                                                                                                                                          \
  X(reA3, R"re((^|[^\pL\pN])a3($|[^\pL\pN]))re")                                                                                                                                                                                                                                           \
  /* free-model mode */                                                                                                                                                                                                                                                                    \
  X(reJuvFreeTat, R"re((^|[^\pL\pN])(tat|off)($|[^\pL\pN]))re")                                                                                                                                                                                                                            \
  X(ccKhoaGiong,                                                                                                                                                                                                                                                                           \
    R"re((?i)(user_|sk[-_]|cc[-_]|key[-_])[A-Za-z0-9_\-]{12,}|"apiKey"\s*:\s*"[^"]*"|api[_-]?key["']?\s*[:=]\s*["']?[^\s"',;]{6,}|access[_-]?token["']?\s*[:=]\s*["']?[^\s"',;]{6,}|"token"\s*:\s*"[^"]*"|Bearer\s+[A-Za-z0-9._~+/=-]{8,}|OPENCODE_[A-Z_]*(KEY|TOKEN|AUTH)[A-Z_]*=\S+)re") \
  X(regexpModel, R"re(^[A-Za-z0-9._/:-]{1,100}$)re")                                                                                                                                                                                                                                       \
  X(ccTenRe, R"re(^[a-z0-9._-]{1,40}$)re")                                                                                                                                                                                                                                                 \
  X(ocSidRe, R"re(^[A-Za-z0-9_]+$)re")                                                                                                                                                                                                                                                     \
  /* persona agent */                                                                                                                                                                                                                                                                      \
  X(cxModelHopLe, R"re(^[A-Za-z0-9][A-Za-z0-9._:/-]{0,63}$)re")                                                                                                                                                                                                                            \
  /* memory store */                                                                                                                                                                                                                                                                       \
  X(zidoriTuRe, R"re(\S+\s*)re")                                                                                                                                                                                                                                                           \
  X(zidoriMaTrongSnap, R"re(@(\d{2,}))re")                                                                                                                                                                                                                                                 \
  /* memory distillation */                                                                                                                                                                                                                                                                \
  X(maAnToan, R"re(^[a-z0-9_-]{1,64}$)re")                                                                                                                                                                                                                                                 \
  X(reEmailLLM, R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re")                                                                                                                                                                                                                 \
  X(reURLLLM, R"re((?i)(https?|wss?)://\S*)re")                                                                                                                                                                                                                                            \
  X(reBaseLLM, R"re((?i)base[_ -]?url)re")                                                                                                                                                                                                                                                 \
  X(reKhoaLLM, R"re(\b(sk|pk|rk|key|tk)[-_][A-Za-z0-9_\-]{6,})re")                                                                                                                                                                                                                         \
  X(zidoriCBReDotID, R"re((?m)^;(?:dot_chat_id|dot_snap_id)\s*=\s*(\S+))re")                                                                                                                                                                                                               \
  X(nanoReMaTu, R"re([A-Za-z0-9_\-]+)re")                                                                                                                                                                                                                                                  \
  /* knowledge tree and memory backup */                                                                                                                                                                                                                                                   \
  X(zidoriBackupEmailRe, R"re(^[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}$)re")                                                                                                                                                                                                      \
  X(zidoriBackupFolderRe, R"re(^[A-Za-z0-9_\-]{5,128}$)re")                                                                                                                                                                                                                                \
  X(zidoriBackupTenRe, R"re([^A-Za-z0-9_\-])re")                                                                                                                                                                                                                                           \
  X(zidoriCayMaNhanhRe, R"re(^\d+$)re")                                                                                                                                                                                                                                                    \
  X(zidoriCayTenFileRe, R"re([^A-Za-z0-9_\-])re")

enum : size_t {
#define X(name, text) k_##name,
  LLM_PATTERNS(X)
#undef X
      kLlmSingles
};

const char* const kHocGioiHan[] = {
    R"re((?i)max_tokens[^\n]{0,80}?(?:<=|≤|less than or equal to|no more than|at most)\s*(\d{4,7}))re",
    R"re((?i)range of max_tokens[^\[\n]{0,40}\[\s*1\s*,\s*(\d{4,7})\s*\])re",
    R"re((?i)max_completion_tokens[^\n]{0,80}?(?:<=|≤|less than or equal to|at most|range)[^\d\n]{0,12}(\d{4,7}))re",
    R"re((?i)max_tokens:\s*\d+\s*>\s*(\d{4,7}),\s*which is the maximum)re",
};

struct OcServeRow {
  std::string_view method;
  const char* path;
};
constexpr OcServeRow kOcServe[] = {
    {"GET", R"re(^/global/health$)re"},
    {"GET", R"re(^/config/providers$)re"},
    {"POST", R"re(^/session$)re"},
    {"POST", R"re(^/session/[A-Za-z0-9_-]+/message$)re"},
    {"DELETE", R"re(^/session/[A-Za-z0-9_-]+$)re"},
};

const size_t kHocGioiHanAt = kLlmSingles;
const size_t kOcServeAt = kHocGioiHanAt + std::size(kHocGioiHan);

}  // namespace

const PatternTable& llmPatterns() {
  static const PatternTable t([] {
    std::vector<PatternRow> rows = {
#define X(name, text) {#name, text},
        LLM_PATTERNS(X)
#undef X
    };
    for (size_t i = 0; i < std::size(kHocGioiHan); ++i) {
      rows.push_back({"reLLMHocGioiHan[" + std::to_string(i) + "]", kHocGioiHan[i]});
    }
    for (const auto& r : kOcServe) {
      rows.push_back({"ocServeChoPhep[" + std::string(r.method) + " " + r.path + "]", r.path});
    }
    return rows;
  }());
  return t;
}

#define X(name, text) \
  const RE2& name() { return llmPatterns().at(k_##name); }
LLM_PATTERNS(X)
#undef X

const std::vector<const RE2*>& reLLMHocGioiHan() {
  static const std::vector<const RE2*> v = [] {
    std::vector<const RE2*> out;
    for (size_t i = 0; i < std::size(kHocGioiHan); ++i) out.push_back(&llmPatterns().at(kHocGioiHanAt + i));
    return out;
  }();
  return v;
}

const std::vector<OcServeRule>& ocServeChoPhep() {
  static const std::vector<OcServeRule> v = [] {
    std::vector<OcServeRule> out;
    for (size_t i = 0; i < std::size(kOcServe); ++i) {
      out.push_back({kOcServe[i].method, &llmPatterns().at(kOcServeAt + i)});
    }
    return out;
  }();
  return v;
}

const StrSet& llmKhongChay() {
  static const StrSet s = {"doi_xuong_cuoi", "bo_qua", "web_khong_stream", "web_khong_tools"};
  return s;
}

const StrSet& rcDoiNguonKhongChua() {
  static const StrSet s = {"het_gio", "hoi_thoai_qua_dai", "tu_choi", "prompt_qua_dai"};
  return s;
}

const StrMap<std::string>& audioDinhDang() {
  static const StrMap<std::string> m = {{".wav", "wav"}, {".mp3", "mp3"}};
  return m;
}

std::string prettyNameTuTep(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (std::getline(in, line)) {
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string_view v(line);
    v.remove_prefix(kKey.size());
    const char* cut = " \t\r\n\"";
    size_t b = v.find_first_not_of(cut);
    if (b == std::string_view::npos) return "";
    return std::string(v.substr(b, v.find_last_not_of(cut) - b + 1));
  }
  return "";
}

const std::string& tenHeDieuHanhMotLan() {
  static const std::string name = [] {
    std::string n = prettyNameTuTep("/etc/os-release");
    return n.empty() ? std::string("linux") : n;
  }();
  return name;
}

}  // namespace juv::server
