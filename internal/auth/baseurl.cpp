#include "internal/auth/baseurl.h"

#include <cctype>
#include <cstdlib>

namespace juv::auth {

const char* const kDefaultBaseURL = "https://cloud.juv.example";

std::string BaseURLFrom(const char* envValue) {
  std::string v = envValue ? envValue : "";
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  v = v.substr(b, e - b);
  if (v.empty()) return kDefaultBaseURL;
  if (v.back() == '/') v.pop_back();  // only one: "x//" keeps one slash
  return v;
}

const std::string& BaseURL() {
  // Never destroyed: a background call still running at exit reads it.
  static const std::string& url = *new std::string(BaseURLFrom(std::getenv("JUV_SERVER_URL")));
  return url;
}

}  // namespace juv::auth
