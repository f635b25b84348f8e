// The prompt feature: a prompt from the web UI's prompt box, as one "prompt"
// message of the terminal socket (UI-only commands answered on the socket,
// and for the agent the text with its long-prompt pointer, affixes and
// prompt-id tag, stored in the prompt history and typed into the agent's
// terminal once); the long-prompt files, the affix settings, the named
// prompt texts and the host's rule blocks in agents' rule files. Built with
// the shared services and the seams of the conversations; stop() joins its
// background work.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentspawn/wsmessage.h"
#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"
#include "internal/server/features/prompt/affix.h"
#include "internal/server/features/prompt/long_prompt.h"

namespace juv::server {

class Services;

// What the submission needs of the socket the message came on.
struct PromptSocket {
  std::string key;            // the session key
  bool slashCap = false;      // the browser said hello with "slash"
  bool originTinCay = false;  // the slash dispatcher's origin trust
  // The socket's sender record (kenh, client, thiet_bi, ten, webid, tu_khai, khai).
  nlohmann::ordered_json nguon = nguonWebTaiMay();
  // One JSON message through the socket's write gate. It may be called from
  // a background task after the socket closed, and must then drop it.
  std::function<void(const std::string& json)> gui;
  // Terminal text for the browser ("\r\n" + text + "\r\n"); unset: an
  // "output" message through gui. Cell modes draw it into their screen.
  std::function<void(const std::string& bytes)> guiOutput;

  static nlohmann::ordered_json nguonWebTaiMay();
};

// The sender record with the client's own declaration merged in (only a
// socket of the local web page takes it).
nlohmann::ordered_json gopKhai(const std::string& khaiJSON, const nlohmann::ordered_json& nguon);

// The slash-command dispatcher's answer.
struct SlashKetQua {
  std::string cmd;
  bool ok = false;
  std::string tone, text;  // banner
  std::vector<std::string> lines;
  nlohmann::json meta;
  std::string inject;
  bool im = false;  // the limiter refused it: say nothing
};
struct PromptSubmitLinks {
  // The catalogue of slash commands: nullopt when the text names none.
  std::function<std::optional<SlashKetQua>(int64_t conv, const std::string& text, const nlohmann::ordered_json& nguon,
                                           bool originTinCay)>
      xuLyLenhGach;
  // Mention rewrites ("/keppo", "/juv <cmd>"): nullopt when nothing applies.
  std::function<std::optional<std::string>(const std::string& text)> mentionRewrite;
  std::function<std::optional<std::string>(const std::string& text)> mentionJuvRewrite;
  // The persona's run profiles: the reply text of "/keppo <profile>", nullopt when not one.
  std::function<std::optional<std::string>(const std::string& text)> keppoLenhCon;
  // Appends skill notes and hints to a prompt (typed text, text so far).
  std::function<std::string(int64_t conv, const std::string& typed, const std::string& text)> noiGoiY;
  // The voice-chat line (typed text, listen mode, history id, meta JSON).
  std::function<std::string(int64_t conv, const std::string& typed, const std::string& listen, int64_t hid,
                            const std::string& metaJSON, const std::string& text)>
      voiceChatNoi;
};

// Services of neighbouring features that the prompt path (prompt box, long
// prompts, affixes) calls. Each is installed by the feature that owns it;
// an unset one means that feature is not in this build, and the prompt path
// goes on without it.
struct PromptLinks {
  // Stores the typed text in the history without sending it (unset: the
  // built-in background save).
  std::function<void(int64_t conv, const std::string& text)> logPromptOnly;
  // Answer capture of a stored prompt.
  std::function<void(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q)> qaNhoPrompt;
  // Memory: switched off for the owner; turn counter; owed-work question; prompt counter.
  std::function<bool()> zidoriDangTat;
  std::function<void(int64_t conv)> zidoriKiemDay;
  std::function<std::string(int64_t conv)> zidoriNoLay;
  std::function<void(int64_t conv)> zidoriOnPrompt;
  std::function<void(int64_t conv)> kbOnPrompt;
  // Quick notes: the reply text of a save.
  std::function<std::string(int64_t conv, const std::string& body)> saveQuickNote;
  // Add-on hook delivery (event, data JSON).
  std::function<void(const std::string& event, const std::string& dataJSON)> emitHook;
};

class Prompt final : public PromptBox, public RuleBlocks, public SettingsFollower {
 public:
  Prompt(Services& s, ConvPrompts& convs, ConvSessions& sessions);
  ~Prompt() override;
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;
  // Joins every background task of the feature (queued sends run to their end).
  void stop();

  void handleAgentPrompt(httpd::ResponseWriter& w, httpd::Request& r);
  void handlePromptFile(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAffixGet(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAffixSet(httpd::ResponseWriter& w, httpd::Request& r);

  // Handles one "prompt" message; runs on the socket's reader task.
  void xuLyPromptWS(PromptSocket& sock, const agentspawn::WSMessage& m);
  // PromptBox: the terminal socket's message.
  void fromSocket(const std::string& key, bool slashCap, bool originTinCay, const nlohmann::ordered_json& nguon,
                  std::function<void(const std::string&)> gui, const agentspawn::WSMessage& m) override;
  // RuleBlocks: the rule files of a conversation's agent at its start.
  void luatNenTheoConv(const std::string& folder, const std::string& agentID, int64_t conv) override;
  void nhacToolDamBao(const std::string& folder, const std::string& agentID, int64_t conv) override;
  // SettingsFollower: the affix settings cache forgets the record.
  void settingsSaved() override { affixes_.xoaNhoTam(); }

  // First delivery of (conversation, history id): false with the age of the
  // earlier one when it was delivered in the last 10 minutes.
  std::pair<bool, std::chrono::milliseconds> tiemLanDauDo(int64_t conv, int64_t hid,
                                                          std::chrono::steady_clock::time_point now);
  void tiemQuen(int64_t conv, int64_t hid);

  // Runs send(key, text) in the background after the previous send of the
  // same key has finished.
  void guiPromptNen(const std::string& key, const std::string& text,
                    std::function<void(const std::string&, const std::string&)> send);
  // Waits until every queued background send has finished (tests, shutdown).
  void choGuiNenXong();

  LongPromptKetQua longPromptToFile(int64_t convID, const std::string& agentID, const std::string& prompt,
                                    const std::string& voiceListen);
  // The conversation's working folder, or "".
  std::string convWorkDir(int64_t convID);

  void qaNhoPrompt(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q);

  // The named prompt texts: the cloud's current text of a name, else the
  // host's built-in one, else macDinh. One cloud request per lookup, no
  // cache; any cloud failure is silent.
  std::string layAgentPrompt(const std::string& name, const std::string& macDinh);
  // Adds or replaces one built-in text; only during start-up.
  void dangKyAgentPrompt(const std::string& name, const std::string& text) { nhacSan_[name] = text; }

  // The links to neighbouring features; set at start-up before concurrent use.
  PromptLinks& links() { return links_; }
  PromptSubmitLinks& submitLinks() { return submitLinks_; }
  // Where the code-map tool was registered by the tool set-up (unset: none);
  // set at start-up.
  std::function<std::string()> codemapDaDangKy;

  Affixes& affixes() { return affixes_; }
  Services& services() { return s_; }

 private:
  // Stores a text that is answered here in the history, in the background.
  void logPromptOnly(int64_t conv, const std::string& text);
  // Runs the queued sends of key until its queue is empty.
  void chayHang(const std::string& key);

  Services& s_;
  ConvPrompts& convs_;
  ConvSessions& sessions_;
  Affixes affixes_;
  PromptLinks links_;
  PromptSubmitLinks submitLinks_;
  // Built-in texts by name; filled at start-up, read without a lock afterwards.
  std::map<std::string, std::string> nhacSan_;

  // First deliveries by (conversation, history id).
  std::mutex tiemMu_;
  std::map<std::pair<int64_t, int64_t>, std::chrono::steady_clock::time_point> tiemDaGui_;

  // The per-key send queues.
  struct HangGui {
    std::deque<std::function<void()>> viec;
    bool dangChay = false;
  };
  std::mutex guiMu_;
  std::condition_variable guiXong_;
  std::map<std::string, HangGui> hangGui_;

  // Background work of the feature's life; last, so it is joined before the
  // state above goes.
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
