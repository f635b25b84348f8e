#include "internal/httpclient/httpclient.h"

namespace juv::httpclient {

namespace {
constexpr long kMaxRedirects = 10;
}  // namespace

httpc::Result<Response> Do(const Request& req) {
  httpc::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") r.body = req.body;
  r.timeout = req.timeout;
  r.cap = req.maxBody;
  r.atCap = httpc::AtCap::Discard;
  if (req.followRedirects) r.maxRedirects = kMaxRedirects;
  return httpc::Perform(r);
}

}  // namespace juv::httpclient
