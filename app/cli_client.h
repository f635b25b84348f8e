// The command line's one road to the running host: port choice, request
// decorations (who is calling), bounded calls, and small shared helpers.
#pragma once
#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpclient/httpclient.h"

namespace juv::app {

inline constexpr std::chrono::seconds kHanGoi{20};
inline constexpr size_t kTranDoc = 1048576;  // reply bytes kept by ordinary calls

// The arguments of this process after the program name (for X-Juv-Lenh);
// the dispatcher records them first thing.
void datLenhTienTrinh(std::vector<std::string> args);

// Port of the host as text: JUV_PORT, the port of JUV_HOST_URL, the "cong"
// file, else "8765".
std::string agentCLIPort();
// True when the port text is 1-65535 in plain digits; anything else is
// never put into an address.
bool congHopLe(std::string_view port);
// Path of the running program, symbolic links resolved; "juv" when unknown.
std::string juvSelfPath();

struct HostReply {
  std::string body;
  int status = 0;
};
// The general call. path is a full http(s) address or a host path. A status
// outside 2xx is not an error; callers look at it or at the body.
Result<HostReply> agentCLIDoHanMa(std::string_view method, const std::string& path,
                                  const std::optional<std::string>& body, std::chrono::milliseconds limit, size_t cap);
Result<std::string> agentCLIDo(std::string_view method, const std::string& path,
                               const std::optional<std::string>& body = std::nullopt);
Result<HostReply> agentCLIDoMa(std::string_view method, const std::string& path,
                               const std::optional<std::string>& body = std::nullopt);
Result<std::string> agentCLIPostJSON(const std::string& path, const nlohmann::ordered_json& obj);
// Prints the reply (exit 0, whatever its status) or "❌ " and the error (exit 1).
int agentCLIPrint(const Result<std::string>& reply);

// A JSON argument: inline text, "@file", or "-" for standard input.
Result<std::string> cliJSONArg(const std::string& arg);
// Conversation id of a call: --conv, else JUV_CONV_ID; nullopt after
// printing what to do.
std::optional<std::string> convGoiLenh(const std::string& conv);

// Decorations applied by agentCLIDoHanMa, in this order. Commands that build
// their own requests to the host apply them too.
void ganGiayHost(httpclient::Request& req);
void jobGanDau(httpclient::Request& req);
void ganLenhGA(httpclient::Request& req, const std::string& url);

// Value of X-Juv-Lenh for an argument list; "" when not even one argument fits.
std::string giaTriLenh(const std::vector<std::string>& args);
// True when the address's host and port are those of the local host.
bool laHostCucBo(const std::string& url);
// The UI nonce of the owner's 0600 file, "" when missing or not well formed.
std::string docUINonceCLI();

// Query and path-segment escaping as URLs need them.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
// Text without trailing line feeds.
std::string_view boXuongDongCuoi(std::string_view s);

// juv api <method> <path> [json]
int cmdAPI(const std::vector<std::string>& rest);

}  // namespace juv::app
