#include "internal/httpd/recorder.h"

namespace juv::httpd {

void Recorder::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  sent_ = header_;
}

size_t Recorder::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  body.append(data);
  return data.size();
}

bool Recorder::Flush() {
  if (!status_) WriteHeader(200);
  flushed = true;
  return true;
}

Request NewRequest(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  if (!SetRequestTarget(r, target)) {
    // Tests may want an unparsable path; keep it raw.
    r.target = r.rawPath = r.path = std::string(target);
  }
  r.host = "127.0.0.1";
  r.contentLength = 0;
  return r;
}

}  // namespace juv::httpd
