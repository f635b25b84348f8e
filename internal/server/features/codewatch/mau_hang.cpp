// The twelve built-in screen patterns, as the cloud sends its list; kept
// apart so the local cloud can serve the same rows.
#include <nlohmann/json.hpp>

#include "internal/server/features/codewatch/decide.h"

namespace juv::server::codewatch {

namespace {

using json = nlohmann::json;

const char* const kDauHetLuot =
    "(?m)^[ \t⎿⚠️✗✖×■▲!│┃└]*(?:(?:(?:api )?[a-z_]*error(?: from "
    "provider[^:\n]*)?|resource_exhausted[^:\n]*): "
    "*){0,2}";

json hang(const std::string& loai, const std::string& mau) {
  return json{{"loai", loai}, {"agent", ""}, {"mau", mau}, {"la_regex", true}, {"khong_hoa_thuong", true},
              {"bat", true}};
}

}  // namespace

const std::vector<json>& canhMauMacDinhHang() {
  static const std::vector<json> rows = [] {
    const char* const duoi[] = {
        "individual quota reached",
        "you(?:'|’)ve hit your\\b[^\\n]{0,40}?\\blimit",
        "you(?:'|’)ve reached (?:today(?:'|’)s|your)\\b[^\\n]{0,40}?\\blimit",
        "(?:claude (?:ai )?)?usage limit (?:reached|exceeded)",
        "free (?:usage (?:limit reached|exceeded)|limit reached)",
        "(?:output token )?rate.?limit(?:ed\\b| (?:exceeded|reached))",
        "(?:429\\b[^\\n]{0,30}(?:too many|rate)|too many requests)",
        "(?:you(?:'re| are) )?out of (?:credits|quota)",
        "your credit balance is (?:too low|exhausted)",
    };
    std::vector<json> v;
    for (const char* d : duoi) v.push_back(hang("het_luot", std::string(kDauHetLuot) + d));
    v.push_back(hang("het_luot",
                     "(?m)^[ \t⎿⚠️✗✖×■▲!│┃└]*api error: *(?:429\\b|request rejected \\(429\\))"));
    v.push_back(
        hang("xac_nhan",
             "(do you want to|\\(y/n\\)|\\[y/n\\]|❯\\s*1\\.\\s*yes|permission required|approve\\?|yes,\\s*and\\s*"
             "don't\\s*ask\\s*again|apply\\s+patch\\?)"));
    v.push_back(hang("gia_tien", "\\$[0-9]+\\.[0-9]{2}"));
    return v;
  }();
  return rows;
}

}  // namespace juv::server::codewatch
