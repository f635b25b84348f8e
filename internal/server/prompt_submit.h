// A prompt from the web UI's prompt box, as one "prompt" message of the
// terminal socket: UI-only commands answered on the socket, and for the
// agent the text with its long-prompt pointer, affixes and prompt-id tag,
// stored in the prompt history and typed into the agent's terminal once.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentspawn/wsmessage.h"

namespace juv::server {

class Server;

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

// Handles one "prompt" message; runs on the socket's reader task.
void xuLyPromptWS(Server& s, PromptSocket& sock, const agentspawn::WSMessage& m);

// The sender record with the client's own declaration merged in (only a
// socket of the local web page takes it).
nlohmann::ordered_json gopKhai(const std::string& khaiJSON, const nlohmann::ordered_json& nguon);

// First delivery of (conversation, history id): false with the age of the
// earlier one when it was delivered in the last 10 minutes.
std::pair<bool, std::chrono::milliseconds> tiemLanDauDo(int64_t conv, int64_t hid,
                                                         std::chrono::steady_clock::time_point now);
void tiemQuen(int64_t conv, int64_t hid);

// Runs send(key, text) in the background after the previous send of the
// same key has finished.
void guiPromptNen(const std::string& key, const std::string& text,
                  std::function<void(const std::string&, const std::string&)> send);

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
PromptSubmitLinks& promptSubmitLinks();

// Waits until every queued background send has finished (tests, shutdown).
void choGuiNenXong();

}  // namespace juv::server
