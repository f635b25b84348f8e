// What the handlers still in the old server files reach of the projects and
// conversations features (transitional: they move to seams as those files
// move into their own areas).
#pragma once
#include <cstdint>
#include <string>

#include "internal/server/features/conversations/conversations.h"
#include "internal/server/features/projects/projects.h"

namespace juv::server {

class Server;

void setConvSession(Server& s, int64_t conv, const std::string& sid, const std::string& folder,
                    const std::string& label);
std::string convSpawnCwd(Server& s, int64_t conv);
std::string modelTierBangTai(Server& s);

}  // namespace juv::server
