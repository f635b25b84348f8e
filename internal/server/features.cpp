#include "internal/server/features.h"

namespace juv::server {

Features::Features(Services& s, Server& legacy) : legacy_(legacy) {
  std::get<std::unique_ptr<Projects>>(all_) = std::make_unique<Projects>(s);
}

// Features stop in the reverse order of their construction.
Features::~Features() = default;

}  // namespace juv::server
