// The JSON message of the terminal WebSocket, in both directions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::agentspawn {

struct SlashBanner {
  std::string Tone;  // "tone"
  std::string Text;  // "text"
};

// Every key but "type" is left out when empty. Raw JSON members (source,
// voice_chat, meta) hold their JSON text and pass through unparsed.
struct WSMessage {
  std::string Type;                   // "type"
  std::string Screenflow;             // "screenflow"
  std::string Data;                   // "data": raw bytes here, standard base64 on the wire
  uint16_t Cols = 0;                  // "cols"
  uint16_t Rows = 0;                  // "rows"
  std::string Text;                   // "text"
  std::vector<std::string> Caps;      // "caps"
  std::string Mode;                   // "mode"
  int Proto = 0;                      // "proto"
  std::string ReqID;                  // "req_id"
  std::string Owner;                  // "owner"
  std::string Op;                     // "op"
  std::string Code;                   // "code"
  int From = 0;                       // "from"
  int N = 0;                          // "n"
  std::optional<int> X;               // "x"
  std::optional<int> Y;               // "y"
  std::string Pham;                   // "pham"
  std::string Kieu;                   // "kieu"
  std::string May;                    // "may"
  std::string Ten;                    // "ten"
  bool Ep = false;                    // "ep"
  std::string The;                    // "the"
  std::optional<int64_t> Truoc;       // "truoc"
  std::optional<int64_t> Tu;          // "tu"
  bool Abs = false;                   // "abs"
  std::string Inject;                 // "inject"
  std::string ManHinh;                // "man_hinh"
  std::string Source;                 // "source" (raw JSON)
  std::string VoiceChat;              // "voice_chat" (raw JSON)
  int V = 0;                          // "v"
  std::string Cmd;                    // "cmd"
  std::optional<bool> Ok;             // "ok"
  std::optional<SlashBanner> Banner;  // "banner"
  std::string Meta;                   // "meta" (raw JSON)
  int Slash = 0;                      // "slash"
  bool Nhay = false;                  // "nhay"
};

// The JSON text of a message; fails only when a raw member is not JSON.
Result<std::string> EncodeWSMessage(const WSMessage& m);
// Decodes one frame; fails for text that is not a JSON object of the right types.
Result<WSMessage> DecodeWSMessage(std::string_view text);

// {"type":"output","data":<base64>} and {"type":"snapshot",...}.
Result<std::string> EncodeOutput(std::string_view bytes);
Result<std::string> EncodeSnapshot(std::string_view bytes);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace juv::agentspawn
