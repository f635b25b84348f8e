#include "internal/agentwrapper/headless.h"

#include <cctype>
#include <mutex>

#include "internal/agents/recipes.h"
#include "internal/agentscan/config.h"
#include "internal/base/text.h"

namespace juv::agentwrapper {

namespace {

std::mutex piMu;
PiHeadlessFn piHeadless;

bool holds(const std::vector<std::string>& list, const std::string& token) {
  for (const auto& a : list) {
    if (a.find(token) != std::string::npos) return true;
  }
  return false;
}

// One pass over each element, so text coming from the prompt is never
// taken for a placeholder.
std::vector<std::string> fill(const std::vector<std::string>& tmpl, const std::string& prompt, const std::string& sid) {
  static const std::string kP = "{{PROMPT}}", kS = agents::kSID;
  std::vector<std::string> out;
  for (const auto& a : tmpl) {
    std::string r;
    for (size_t i = 0; i < a.size();) {
      if (a.compare(i, kP.size(), kP) == 0) {
        r += prompt;
        i += kP.size();
      } else if (a.compare(i, kS.size(), kS) == 0) {
        r += sid;
        i += kS.size();
      } else {
        r += a[i++];
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

void SetPiHeadlessArgs(PiHeadlessFn fn) {
  std::lock_guard lock(piMu);
  piHeadless = std::move(fn);
}

std::optional<std::vector<std::string>> HeadlessArgs(const std::string& agentID, const HeadlessOpts& o) {
  const std::string id = TrimSpace(agentID);
  if (id == "keppo-medium" || (id == "keppo-mini" && agents::KeppoHarnessIsPi())) {
    PiHeadlessFn fn;
    {
      std::lock_guard lock(piMu);
      fn = piHeadless;
    }
    if (!fn) return std::nullopt;
    return fn(id, o.Prompt, o.Stream, o.SessionID);
  }
  auto profiles = agentscan::DefaultFlagProfiles();
  auto it = profiles.find(id);
  if (it == profiles.end()) return std::nullopt;
  const auto& p = it->second;
  const std::vector<std::string> oneshot = p.oneshot.value_or(std::vector<std::string>{});
  std::vector<std::string> tmpl = oneshot;
  if (o.Stream) {
    tmpl = (!o.SessionID.empty() && !p.resume_stream.empty()) ? p.resume_stream : p.stream;
    if (tmpl.empty()) tmpl = oneshot;
  }
  if (tmpl.empty()) return std::nullopt;

  std::vector<std::string> out = fill(tmpl, o.Prompt, o.SessionID);
  if (!holds(tmpl, "{{PROMPT}}")) out.push_back(o.Prompt);
  out = agents::EnsureFixedModel(id, out);
  if (!holds(tmpl, agents::kSID) && !o.SessionID.empty()) {
    for (size_t i = 0; i < p.resume.size(); ++i) {
      if (p.resume[i].find(agents::kSID) == std::string::npos) continue;
      if (i > 0 && !p.resume[i - 1].empty() && p.resume[i - 1][0] == '-') {
        out.push_back(p.resume[i - 1]);
        out.push_back(agents::subst({p.resume[i]}, agents::kSID, o.SessionID)[0]);
      }
      break;
    }
  }
  return out;
}

}  // namespace juv::agentwrapper
