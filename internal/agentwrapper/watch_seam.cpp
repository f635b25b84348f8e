// Entry points of the session switch watch that the start and the
// resolution call. Until the watch itself is in, a chat has no watch: no
// reset is followed and no prompt marker is noted.
#include "internal/agentwrapper/wrapper.h"

namespace juv::agentwrapper {

void Wrapper::startWatch(const std::string&, const std::string&, const std::string&, const std::string&, ResolveFn) {}

std::pair<std::string, std::string> Wrapper::tryResolveWatch(const std::string&) { return {"", ""}; }

bool Wrapper::canWatchResolveLocked(const std::string&) { return false; }

}  // namespace juv::agentwrapper
