#include "internal/server/features.h"

namespace juv::server {

Features::Features(Services& s, Server& legacy) : legacy_(legacy) {
  std::get<std::unique_ptr<Transcript>>(all_) = std::make_unique<Transcript>(s);
}

// Features stop in the reverse order of their construction.
Features::~Features() = default;

}  // namespace juv::server
