// Outbound HTTP over libcurl, with a time limit and an answer cap per call.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace juv::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{20000};
  size_t maxBody = 1 << 20;  // bytes kept of the answer; the rest is discarded
  bool followRedirects = false;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most maxBody bytes
  bool truncated = false;
  std::string Header(std::string_view name) const;
};

// Transport errors (refused, time-out, bad URL) are errors; any status is a Response.
Result<Response> Do(const Request& req);

}  // namespace juv::httpclient
