// What one feature area offers another. Each seam is an interface with a
// null object that gives the documented default while its feature is not
// built; the assembly (features.cpp) hands the real one over when it is.
// A feature area never includes another area's headers: it reaches it only
// through a seam declared here.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.h"

namespace juv::agentspawn {
struct WSMessage;
}

namespace juv::server {

// ---------------------------------------------------------------------------
// Offered by signin, settings, cloudproxy, host

// ---------------------------------------------------------------------------
// Offered by projects and conversations

// The agent session a conversation runs: its id and folder, recorded with a
// label for the log (the terminal records what it finds after a prompt).
class ConvSessions {
 public:
  virtual ~ConvSessions() = default;
  virtual void setConvSession(int64_t conv, const std::string& sid, const std::string& folder,
                              const std::string& label) = 0;
};
// Without conversations nothing is recorded.
class NoConvSessions final : public ConvSessions {
 public:
  void setConvSession(int64_t, const std::string&, const std::string&, const std::string&) override {}
};

// What the prompt path needs of the conversations: the prompt history (each
// save returns the stored prompt's id, 0 when nothing was stored), the
// folder a conversation's session started in, and the model tier table as
// the owner is shown it (agent -> tier -> arguments).
class ConvPrompts {
 public:
  virtual ~ConvPrompts() = default;
  virtual Result<int64_t> savePromptHistory(int64_t conv, const std::string& agentID, const std::string& text) = 0;
  virtual Result<int64_t> savePromptHistoryVoice(int64_t conv, const std::string& agentID, const std::string& text,
                                                 const std::string& listen) = 0;
  virtual Result<int64_t> savePromptHistoryPJVoice(int64_t project, int64_t conv, const std::string& agentID,
                                                   const std::string& text, const std::string& listen,
                                                   const nlohmann::json& source) = 0;
  virtual std::string convSpawnCwd(int64_t conv) = 0;
  virtual nlohmann::ordered_json modelTierBang();
};
// Without conversations nothing is stored, no folder is known and the tier
// table is empty.
class NoConvPrompts final : public ConvPrompts {
 public:
  Result<int64_t> savePromptHistory(int64_t, const std::string&, const std::string&) override { return int64_t{0}; }
  Result<int64_t> savePromptHistoryVoice(int64_t, const std::string&, const std::string&,
                                         const std::string&) override {
    return int64_t{0};
  }
  Result<int64_t> savePromptHistoryPJVoice(int64_t, int64_t, const std::string&, const std::string&,
                                           const std::string&, const nlohmann::json&) override {
    return int64_t{0};
  }
  std::string convSpawnCwd(int64_t) override { return ""; }
};

// ---------------------------------------------------------------------------
// Offered by terminal, transcript and prompt

// The prompt box's messages as the terminal socket receives them.
class PromptBox {
 public:
  virtual ~PromptBox() = default;
  // One "prompt" message of the socket of session key, on the socket's
  // reader task. slashCap: the browser said hello with "slash"; nguon: the
  // socket's sender record; gui sends one JSON message through the socket's
  // gate, and may be called after the socket closed (it then drops it).
  virtual void fromSocket(const std::string& key, bool slashCap, bool originTinCay,
                          const nlohmann::ordered_json& nguon, std::function<void(const std::string&)> gui,
                          const agentspawn::WSMessage& m) = 0;
};
// Without the prompt feature a prompt message is dropped like an unknown one.
class NoPromptBox final : public PromptBox {
 public:
  void fromSocket(const std::string&, bool, bool, const nlohmann::ordered_json&,
                  std::function<void(const std::string&)>, const agentspawn::WSMessage&) override {}
};

// The host's blocks in an agent's rule files, brought up to date when a
// conversation starts its agent in folder: the project's background rules
// and the code-map tool hint.
class RuleBlocks {
 public:
  virtual ~RuleBlocks() = default;
  virtual void luatNenTheoConv(const std::string& folder, const std::string& agentID, int64_t conv) = 0;
  virtual void nhacToolDamBao(const std::string& folder, const std::string& agentID, int64_t conv) = 0;
};
// Without the prompt feature the rule files are left alone.
class NoRuleBlocks final : public RuleBlocks {
 public:
  void luatNenTheoConv(const std::string&, const std::string&, int64_t) override {}
  void nhacToolDamBao(const std::string&, const std::string&, int64_t) override {}
};

// What follows a settings record the owner saved: caches of the record
// forget it, so the next read fetches the new one.
class SettingsFollower {
 public:
  virtual ~SettingsFollower() = default;
  virtual void settingsSaved() = 0;
};
class NoSettingsFollower final : public SettingsFollower {
 public:
  void settingsSaved() override {}
};

// ---------------------------------------------------------------------------
// Offered by agents and addons

// The stamp of a reference into an add-on's UI folder ("" when the add-on or
// file is missing); nullopt for a path that is not one.
class AddonAssetStamps {
 public:
  virtual ~AddonAssetStamps() = default;
  virtual std::optional<std::string> stamp(const std::string& path) const;
};

// Whether the frame-view add-on ("rodivaz") is installed and enabled.
class FrameView {
 public:
  virtual ~FrameView() = default;
  virtual bool rodivazBat() = 0;
};
// Without the add-ons the frame view is off.
class NoFrameView final : public FrameView {
 public:
  bool rodivazBat() override { return false; }
};

// ---------------------------------------------------------------------------
// Features not built yet (safe mode, teams, relays, WebAssembly agents,
// skills and memory, terminal-view settings, model proxy, ...)

// The tool gateway's catalogue: whether a code names a tool. Null: no tools.
class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  virtual bool has(const std::string& code) const;
};

// What a model-proxy playlist reference resolves to; err is the refusal
// text, "" when usable.
struct PlaylistCheck {
  std::string id;
  std::string name;
  std::string err;
};
// The model proxy's playlists as the tool keys bind them. Null: none.
class ModelPlaylists {
 public:
  virtual ~ModelPlaylists() = default;
  virtual PlaylistCheck check(const std::string& ref) const;
  // The usable playlists, as a line for a refusal ("" when none).
  virtual std::string usable() const;
};

// The add-on host's tool keys: the add-on id holding a key. Null: none.
class AddonKeys {
 public:
  virtual ~AddonKeys() = default;
  virtual std::optional<std::string> owner(const std::string& key) const;
};

}  // namespace juv::server
