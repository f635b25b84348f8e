#include "internal/agents/recipes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::agents {

namespace {

constexpr const char* kDSP = "--dangerously-skip-permissions";
constexpr const char* kCodexBypass = "--dangerously-bypass-approvals-and-sandbox";

const std::map<std::string, Behavior> kBehaviors = [] {
  std::map<std::string, Behavior> m;
  m["claude"] = {{kDSP},
                 {kDSP, "--resume", kSID},
                 {kDSP, "--session-id", kNewSID},
                 true,
                 {},
                 "~/.claude/projects/*/*.jsonl",
                 false,
                 false};
  m["codex"] = {{kCodexBypass}, {kCodexBypass, "resume", kSID}, {}, true, {}, "~/.codex/sessions/*/*/*/*.jsonl", false,
                false};
  m["cursor"] = {{"--sandbox", "disabled", "--yolo", "--trust"},
                 {"--sandbox", "disabled", "--yolo", "--trust", "--resume", kSID},
                 {},
                 false,
                 {"cursor-agent"},
                 "~/.cursor/chats/*/*/store.db",
                 false,
                 true};
  m["antigravity"] = {{kDSP, "--add-dir", kCWD},
                      {kDSP, "--add-dir", kCWD, "--conversation", kSID},
                      {},
                      false,
                      {},
                      "~/.gemini/antigravity-cli/conversations/*.db",
                      false,
                      false};
  m["keppo-mini"] = {{"keppo-agent"},
                     {"keppo-agent", "--conversation", kSID},
                     {"keppo-agent", "--conversation", kNewSID},
                     false,
                     {},
                     "<state>/keppo-mini/sessions/*.db",
                     false,
                     false};
  m["keppo-medium"] = {{"pi"}, {}, {}, false, {}, "<state>/keppo-medium/sessions/*.db", false, false};
  m["kiro"] = {{"chat", "--trust-all-tools"},
               {"chat", "--trust-all-tools", "--resume-id", kSID},
               {},
               false,
               {},
               "~/.kiro/sessions/cli/*.json",
               true,
               false};
  m["opencode"] = {{"--auto"}, {"--auto", "--session", kSID}, {}, false, {}, "", true, false};
  m["grok"] = {{"--always-approve"},
               {"--always-approve", "--resume", kSID},
               {"--always-approve", "--session-id", kNewSID},
               false,
               {},
               "",
               false,
               false};
  m["hermes"] = {{"--yolo"}, {"--yolo", "--resume", kSID}, {}, false, {}, "", false, false};
  return m;
}();

std::mutex piMu;
PiRecipeFn rawRecipePi;

bool isAgent(const std::string& agentID, const char* want) { return TrimSpace(agentID) == want; }

bool held(const InUseMap* inUse, const std::string& sid) {
  if (!inUse) return false;
  auto it = inUse->find(sid);
  return it != inUse->end() && !it->second.empty();
}

StartRecipe bareDSP() { return StartRecipe{{kDSP}, "", true}; }

// Drops every occurrence of the flags together with the argument after each.
ArgList dropWithValue(const ArgList& args, std::initializer_list<std::string_view> flags) {
  ArgList out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(flags.begin(), flags.end(), args[i]) != flags.end()) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace

const std::map<std::string, Behavior>& Behaviors() { return kBehaviors; }

void SetRawRecipePi(PiRecipeFn fn) {
  std::lock_guard lock(piMu);
  rawRecipePi = std::move(fn);
}

bool SessionIDHopLe(const std::string& sid) {
  if (sid.empty() || sid.size() > 200 || sid[0] == '-') return false;
  if (sid.find("..") != std::string::npos) return false;
  return std::none_of(sid.begin(), sid.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u <= 0x20 || u == 0x7f;
  });
}

std::optional<StartRecipe> RawRecipe(const std::string& agentID, const std::string& sessionID) {
  // An id that could pass for a flag or a path never reaches a command line.
  if (!sessionID.empty() && !SessionIDHopLe(sessionID)) return std::nullopt;
  if (IsPiAgent(agentID)) {
    PiRecipeFn fn;
    {
      std::lock_guard lock(piMu);
      fn = rawRecipePi;
    }
    if (!fn) return std::nullopt;
    return fn(agentID, sessionID);
  }
  auto it = kBehaviors.find(agentID);
  if (it == kBehaviors.end()) return std::nullopt;
  const Behavior& b = it->second;
  if (sessionID.empty() && b.NewSessionViaWasm) return std::nullopt;
  if (!sessionID.empty()) return StartRecipe{subst(b.ResumeArgs, kSID, sessionID), "", false};
  if (!b.NewSessionArgs.empty()) {
    std::string id = NewUUID();
    return StartRecipe{subst(b.NewSessionArgs, kNewSID, id), id, false};
  }
  return StartRecipe{b.StartArgs, "", true};
}

std::optional<StartRecipe> SpawnRecipe(const std::string& agentID, const SpawnOpts& o) {
  auto r = RawRecipe(agentID, o.SessionID);
  if (!r) return r;
  if (agentID == "claude") *r = ClaudeGuard(o.SessionID, *r, o.InUse).recipe;
  if (o.SafeMode) r->Args = StripBypassFlags(r->Args);
  r->Args = ApplyCwd(r->Args, o.Cwd);
  return r;
}

Guarded GuardRecipe(const std::string& agentID, const std::string& sessionID, const StartRecipe& r,
                    const InUseMap* inUse) {
  if (agentID == "claude") return ClaudeGuard(sessionID, r, inUse);
  return Guarded{r, sessionID};
}

Guarded ClaudeGuard(const std::string& sessionID, const StartRecipe& r, const InUseMap* inUse) {
  if (!sessionID.empty()) {
    // An id unfit for a command line is treated like a held one: fresh session.
    if (!held(inUse, sessionID) && SessionIDHopLe(sessionID)) {
      return Guarded{StartRecipe{{kDSP, "--resume", sessionID}, "", false}, sessionID};
    }
    return Guarded{bareDSP(), ""};
  }
  for (size_t i = 0; i + 1 < r.Args.size(); ++i) {
    if (r.Args[i] != "--session-id") continue;
    const std::string& old = r.Args[i + 1];
    if (held(inUse, old)) return Guarded{bareDSP(), ""};
    std::string fresh = NewUUID();
    if (!fresh.empty() && fresh != old) {
      StartRecipe out{r.Args, fresh, false};
      out.Args[i + 1] = fresh;
      return Guarded{out, fresh};
    }
    return Guarded{r, ""};
  }
  if (r.Args.empty() || (r.Args.size() == 1 && r.Args[0] == kDSP)) {
    return Guarded{StartRecipe{{kDSP}, "", true}, ""};
  }
  return Guarded{r, ""};
}

ArgList ApplyCwd(const ArgList& args, const std::string& cwd) {
  // A folder that begins with "-" would be read as a flag; it counts as none.
  bool blank = TrimSpace(cwd).empty() || TrimSpace(cwd)[0] == '-';
  ArgList out;
  for (const auto& a : args) {
    if (a != kCWD) {
      out.push_back(a);
      continue;
    }
    if (!blank) {
      out.push_back(cwd);
    } else if (!out.empty() && !out.back().empty() && out.back()[0] == '-') {
      out.pop_back();
    }
  }
  return out;
}

ArgList subst(const ArgList& args, const std::string& token, const std::string& value) {
  ArgList out;
  out.reserve(args.size());
  for (std::string a : args) {
    if (!token.empty()) {
      for (size_t pos = a.find(token); pos != std::string::npos; pos = a.find(token, pos + value.size())) {
        a.replace(pos, token.size(), value);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) return "";
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

bool QuotaSupported(const std::string& agentID) {
  auto it = kBehaviors.find(agentID);
  return it != kBehaviors.end() && it->second.QuotaSupported;
}

bool KeppoHarnessIsPi() {
  const char* v = std::getenv("JUV_KEPPO_HARNESS");
  return v && ToLower(TrimSpace(v)) == "pi";
}

bool IsPiAgent(const std::string& agentID) {
  return agentID == "keppo-medium" || (agentID == "keppo-mini" && KeppoHarnessIsPi());
}

ArgList StripBypassFlags(const ArgList& args) {
  static const std::initializer_list<std::string_view> kBypass{
      "--auto", "--yolo", "--trust", "--always-approve", "--trust-all-tools", kDSP, kCodexBypass};
  ArgList out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(kBypass.begin(), kBypass.end(), args[i]) != kBypass.end()) continue;
    if (args[i] == "--sandbox" && i + 1 < args.size() && args[i + 1] == "disabled") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

ArgList EnsureCodexNoSandbox(const std::string& agentID, const ArgList& args) {
  if (!isAgent(agentID, "codex")) return args;
  ArgList out;
  for (const auto& a : dropWithValue(args, {"-a", "-s", "--sandbox", "--ask-for-approval"})) {
    if (a != "--full-auto") out.push_back(a);
  }
  if (std::find(out.begin(), out.end(), kCodexBypass) == out.end()) out.insert(out.begin(), kCodexBypass);
  return out;
}

std::string ChuanHoaOpenCodeModelID(const std::string& model) {
  std::string m = TrimSpace(model);
  if (m.empty()) return m;
  if (m.find('/') == std::string::npos) return "opencode/" + m;
  return m;
}

bool OpenCodeModelCam(const std::string& model) {
  std::string m = ToLower(TrimSpace(model));
  if (m.rfind("opencode/", 0) == 0) m = m.substr(9);
  return m.rfind("muse-", 0) == 0 || m.rfind("ling-3.1", 0) == 0;
}

ArgList EnsureFixedModel(const std::string& agentID, const ArgList& args) {
  if (!isAgent(agentID, "opencode")) return args;
  return dropWithValue(args, {"--model", "-m"});
}

ArgList EnsureFixedModelCho(const std::string& agentID, const ArgList& args, const std::string& model) {
  if (!isAgent(agentID, "opencode")) return args;
  std::string m = ChuanHoaOpenCodeModelID(model);
  if (m.empty()) return EnsureFixedModel(agentID, args);
  if (OpenCodeModelCam(m)) {
    logx::Printf("opencode: TỪ CHỐI model cấm theo cuộc chat {} — chạy model mặc định của binary", m);
    return EnsureFixedModel(agentID, args);
  }
  ArgList out = EnsureFixedModel(agentID, args);
  out.push_back("--model");
  out.push_back(m);
  return out;
}

ArgList StripMiniFlag(const std::string& agentID, const ArgList& args) {
  if (!isAgent(agentID, "opencode")) return args;
  ArgList out;
  for (const auto& a : args) {
    if (a != "--mini") out.push_back(a);
  }
  return out;
}

ArgList EnsureMiniFlag(const std::string& agentID, const ArgList& args) {
  if (!isAgent(agentID, "opencode")) return args;
  if (std::find(args.begin(), args.end(), "--mini") != args.end()) return args;
  ArgList out = args;
  out.push_back("--mini");
  return out;
}

}  // namespace juv::agents
