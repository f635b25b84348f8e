// The local stand-in for the makers' cloud: the owner's sign-in, tokens,
// projects and conversations, the settings document, the prompt history and
// the named prompts, the project-manager trees, the agent-chat log and groups,
// the share-chat deliveries, the chat tasks and the remote-access codes, all kept in one SQLite file. The machine's
// owner is the only account.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "cloud/db.h"
#include "internal/base/result.h"
#include "internal/httpd/mux.h"

namespace juv::cloud {

class Safemod;
class Tunnels;

// The key that signs the safe-mode verdicts: a PEM private key and its id.
struct SafemodKey {
  std::string path;
  std::string kid;
};

using json = nlohmann::ordered_json;

constexpr int64_t kCodeTTL = 120;              // seconds a sign-in code lives
constexpr int64_t kTokenTTL = 30 * 24 * 3600;  // seconds an access token lives
constexpr int64_t kPageTTL = 10 * 60;          // seconds a sign-in page stays usable

// A reply before it is written: status and JSON or text body.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
};

// What the authorize page was asked for, kept behind its CSRF token.
struct AuthorizeAsk {
  std::string redirectURI;
  std::string state;
  std::string challenge;
};

class Service {
 public:
  // now gives Unix seconds (the system clock when empty).
  static Result<std::unique_ptr<Service>> Open(const std::string& dbPath, std::function<int64_t()> now = {},
                                               SafemodKey key = {});
  ~Service();

  void Register(httpd::Mux& m);
  // Serves m only for requests addressed to 127.0.0.1 or localhost.
  static httpd::Handler Guard(httpd::Mux& m);

  // --- sign-in, exposed for tests ---
  // Checks the query of /app/authorize; the error text when it is refused.
  static Result<AuthorizeAsk> checkAuthorize(const httpd::Request& r);
  // A fresh single-use code for a confirmed ask.
  Result<std::string> IssueCode(const AuthorizeAsk& ask);
  // POST /api/app/token with a JSON body.
  Answer Token(const std::string& body);
  // Whether a bearer token is known and not expired.
  bool TokenValid(const std::string& token);
  Answer GetSettings();
  Answer PutSettings(const std::string& body);
  // POST /api/app/agent-chat/status: a chat's busy/free state, the last one
  // kept per conv_key; and that state with its origin (none when never told).
  Answer setAgentChatStatus(const std::string& body);
  Result<std::optional<std::pair<std::string, std::string>>> AgentChatStatus(const std::string& convKey);

 private:
  Service() = default;
  Status migrate();
  int64_t now() const { return now_(); }
  json owner() const;

  // Handlers of the authenticated store.
  Answer listProjects();
  Answer createProject(const std::string& body);
  Answer project(const std::string& method, int64_t id, const std::string& body);
  Answer listConversations(const httpd::Request& r);
  Answer createConversation(const std::string& body);
  Answer reorder(const std::string& body);
  Answer conversation(const std::string& method, int64_t id, const std::string& body);
  Answer listPrompts(const std::string& convQuery, const std::string& limitQuery);
  Answer savePrompt(const std::string& body);
  Answer namedPrompt(const std::string& name);
  Answer setNamedPrompt(const std::string& name, const std::string& body);
  Answer projectTree(const httpd::Request& r);
  Answer setProjectTree(const std::string& body);
  Answer appendLog(const std::string& body);
  Status addLog(const std::string& group, const std::string& source, const std::string& target,
                const std::string& direction, const std::string& prompt, const std::string& result,
                const std::string& status, const std::string& job, int64_t requireLead);
  Answer listLog(const httpd::Request& r);
  Answer registerGroup(const std::string& body);
  Answer say(const std::string& body);
  Answer groupDone(const std::string& body);
  Answer createDelivery(const std::string& body);
  Answer claimDeliveries(const std::string& body);
  Answer juvcodeBoard(const httpd::Request& r);
  Answer setJuvcodeBoard(const httpd::Request& r, const std::string& body);
  Answer canhMau();
  Answer setCanhMau(const std::string& body);
  Answer chanManHinh();
  Answer setChanManHinh(const std::string& body);
  Answer createTask(const std::string& body);
  Answer task(int64_t id);
  Answer setTaskStatus(int64_t id, const std::string& body);
  Answer addTaskLog(int64_t id, const std::string& body);
  Answer listTasks(const httpd::Request& r);
  std::optional<std::string> relayToken(const std::string& dev, const std::string& conv);
  Answer registerRemoteRelay(const httpd::Request& r, const std::string& body);
  Answer remoteInject(const httpd::Request& r, const std::string& body);
  Answer remotePromptLog(const httpd::Request& r);

  void authorizePage(httpd::ResponseWriter& w, httpd::Request& r);
  void authorizeConfirm(httpd::ResponseWriter& w, httpd::Request& r);

  std::unique_ptr<Db> db_;
  std::function<int64_t()> now_;
  std::unique_ptr<Safemod> safemod_;
  std::unique_ptr<Tunnels> tunnels_;
  // CSRF tokens of the pages shown: token → (ask, expiry). Memory only.
  std::mutex pagesMu_;
  std::map<std::string, std::pair<AuthorizeAsk, int64_t>> pages_;
};

}  // namespace juv::cloud
