// Route multiplexer. Patterns are "[METHOD ]/path" with {name} (one segment)
// and a final {name...} (rest of the path) wildcards; a path ending in "/"
// matches that folder and all below it; "{$}" as the last segment matches
// only the path ending in "/". A GET pattern also serves HEAD. Of all
// matching patterns the most specific wins; registering two patterns that
// overlap with neither more specific is a programming error (throws).
// Unclean paths are redirected (301) to their clean form; a folder named
// without its trailing slash is redirected to it when only that matches.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "internal/httpd/http.h"

namespace juv::httpd {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  void Handle(const std::string& pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // Registered patterns in registration order.
  std::vector<std::string> Patterns() const;
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace juv::httpd
