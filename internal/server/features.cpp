#include "internal/server/features.h"

namespace juv::server {

Features::Features(Services&, Server& legacy) : legacy_(legacy) {}

// Features stop in the reverse order of their construction.
Features::~Features() = default;

}  // namespace juv::server
