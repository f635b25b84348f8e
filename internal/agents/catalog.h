// The host's one list of agent programs: thirteen built-in rows in a fixed
// order, plus the agents that enabled add-ons declare. Every part of the host
// that names an agent goes through it, and it owns the rules an add-on's agent
// declaration must pass before the host will ever run the commands it names.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/phien.h"
#include "internal/base/result.h"

namespace juv::agents {

struct Spec {
  std::string ID;
  std::string Name;
  std::vector<std::string> Commands;    // looked up in order of preference
  std::vector<std::string> ExtraPaths;  // "/"-separated, "~/" = home; built-in rows only
  std::vector<std::string> LoginGlobs;  // relative to home; any match = logged in
};

// The built-in rows, in catalogue order (detection and the store follow it).
const std::vector<Spec>& Registry();

struct Extra {
  Spec spec;
  std::string AddonID;
  std::string Nhan;  // "ĐANG THỬ (chưa duyệt)" for a developer's trial add-on
  std::string Icon;
  std::string SpawnMode;  // "" terminal agent, "wasm" WebAssembly agent
  std::string Avatar;
  PhienKhai Phien;

  bool LaWasm() const { return SpawnMode == "wasm"; }
};

// Built-in rows win over add-on agents.
std::optional<Spec> SpecByID(const std::string& id);

// Replaces the stored add-on agents with the entries of list that pass the
// whole declaration check, first of each id only; failures are dropped.
void SetExtra(const std::vector<Extra>& list);
// Copies of the stored entries the gate accepts, in stored order.
std::vector<Extra> Extras();
std::optional<Extra> ExtraByID(const std::string& id);
// Every stored entry, whatever the gate says.
std::vector<Extra> ExtraSao();
// Also finds entries the gate hides (display names, program registration).
std::optional<Extra> ExtraByIDKhongGate(const std::string& id);

// Whether an add-on agent may be offered now; set once at start-up by the
// add-on host, before any concurrent use. Unset: every entry is offered.
using ExtraGateFn = std::function<bool(const Extra&)>;
void SetExtraGate(ExtraGateFn gate);

// Icon and avatar of an id, "" when it has none.
std::string Icon(const std::string& id);
std::string AvatarURL(const std::string& id);

// Checks of an add-on agent's declaration; the first failure's text.
Status KiemKhai(const Spec& s);
Status KiemKhaiWasm(const Spec& s);
// The check SetExtra applies to one entry.
Status kiemExtra(const Extra& e);

// A command name on the denylist of shells, interpreters and network tools.
bool LenhBiCam(const std::string& name);
// The Antigravity IDE's launcher, which answers to the command-line agent's name.
bool LaLauncherIDEAntigravity(const std::string& path);

}  // namespace juv::agents
