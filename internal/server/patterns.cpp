#include "internal/server/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace juv::server {

namespace {

const RE2& compile(const char* name, const char* pattern) {
  auto* re = new RE2(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "mẫu %s không biên dịch được: %s\n", name, re->error().c_str());
    std::abort();
  }
  return *re;
}

}  // namespace

const RE2& reAssetTinh() {
  static const RE2& re = compile("reAssetTinh", R"re((src|href)="(/(?:js|css|vendor|plugins)/[^"?]+\.(?:js|css))")re");
  return re;
}

}  // namespace juv::server
