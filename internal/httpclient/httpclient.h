// Outbound HTTP for the command line and the probes of a running host, with
// a time limit and an answer cap per call.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpc/httpc.h"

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

using Response = httpc::Response;  // body at most maxBody bytes

// Transport errors (refused, time-out, bad URL) are errors; any status is a Response.
httpc::Result<Response> Do(const Request& req);

}  // namespace juv::httpclient
