// An in-memory ResponseWriter and a request builder, for testing handlers
// without a socket.
#pragma once
#include <string>
#include <string_view>

#include "internal/httpd/http.h"

namespace juv::httpd {

class Recorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  bool Flush() override;
  int Status() const override { return status_; }

  // Status sent, 200 when the handler wrote nothing at all.
  int code() const { return status_ ? status_ : 200; }
  // Headers as they stood when the status was written (later changes are
  // not sent by a real connection either).
  const Header& sent() const { return status_ ? sent_ : header_; }
  std::string body;
  bool flushed = false;

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
};

// A request as the transport would hand it over: method and target parsed.
Request NewRequest(std::string method, std::string_view target);

}  // namespace juv::httpd
