#include "internal/server/features.h"

#include "internal/agentwrapper/wrapper.h"

namespace juv::server {

Features::Features(Services& s, Server& legacy) : legacy_(legacy) {
  std::get<std::unique_ptr<Agents>>(all_) =
      std::make_unique<Agents>(s, s.agentParts.agents.get(), noTools_, noPlaylists_, noAddonKeys_);
  std::get<std::unique_ptr<Addons>>(all_) = std::make_unique<Addons>(s);
}

// Features stop in the reverse order of their construction.
Features::~Features() {
  std::get<std::unique_ptr<Addons>>(all_).reset();
  std::get<std::unique_ptr<Agents>>(all_).reset();
}

}  // namespace juv::server
