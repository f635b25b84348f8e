// The feature areas of the web server, built in dependency order over the
// shared services and stopped in reverse. Only the assembly (features.cpp,
// route_table.cpp, server.cpp) includes this header.
#pragma once
#include <memory>
#include <tuple>
#include <type_traits>

#include "internal/server/core/services.h"
#include "internal/server/features/cloudproxy/cloud_proxy.h"
#include "internal/server/features/settings/settings.h"
#include "internal/server/features/signin/signin.h"
#include "internal/server/server.h"

namespace juv::server {

class Features {
 public:
  Features(Services& s, Server& legacy);
  ~Features();
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;

  template <class F>
  F& get() {
    if constexpr (std::is_same_v<F, Server>) {
      return legacy_;
    } else {
      return *std::get<std::unique_ptr<F>>(all_);
    }
  }

 private:
  Server& legacy_;
  // One slot per feature class, in construction order.
  std::tuple<std::unique_ptr<Signin>, std::unique_ptr<Settings>, std::unique_ptr<CloudProxy>> all_;
};

}  // namespace juv::server
