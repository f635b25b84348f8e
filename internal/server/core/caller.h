// Where a request comes from, as the features test it.
#pragma once
#include "internal/httpd/http.h"

namespace juv::server {

// The peer is 127.0.0.1 or ::1 exactly.
bool clientIsLoopback(const httpd::Request& r);
// The peer is any loopback address (127/8, ::1, IPv4-mapped 127/8).
bool isLoopbackRequest(const httpd::Request& r);

}  // namespace juv::server
