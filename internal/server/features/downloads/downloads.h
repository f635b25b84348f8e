// POST /api/taixuong: fetches a file into the host's download folder and
// keeps it only after its digest or signature, when given, checked out.
#pragma once
#include "internal/server/core/services.h"

namespace juv::server {

class Downloads {
 public:
  explicit Downloads(Services& s) : s_(s) {}
  void handleTaiXuong(ResponseWriter& w, Request& r);

 private:
  Services& s_;
};

}  // namespace juv::server
