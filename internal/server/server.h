// The host's local web server: one Server per host process. It owns the
// route table, the web files and the feature states; HTTP handlers are its
// methods, grouped in one file per feature.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/httpd/fileserver.h"
#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"
#include "internal/pluginhost/manager.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;

// Set when the host itself is closing sessions (shutdown, restart, update).
extern std::atomic<int> shuttingDown;

class Server {
 public:
  // Builds the server; never fails (a feature whose store fails runs without it).
  static std::unique_ptr<Server> New(std::shared_ptr<httpd::FileSystem> web,
                                     pluginhost::Manager* mgr, std::function<void()> onQuit,
                                     std::string localURL);

  // The outermost handler: the middleware chain around the route table.
  httpd::Handler Handler();
  // Drops agent passes whose conversation no longer runs.
  void DonGiayMoCoi();
  // Routes still answered by the shared not-built-yet handler.
  size_t placeholderCount() const;

  // Common fields.
  httpd::Mux mux;
  std::shared_ptr<httpd::FileSystem> web;
  pluginhost::Manager* mgr = nullptr;
  std::string localURL;
  std::function<void()> onQuit;
  std::string bootID;
  std::string uiNonce;

  // Caller identity and owner checks.
  std::string callerOf(const Request& r) const;
  bool laChuMayGoi(const Request& r, std::string* reason) const;

  // Start page and static files.
  bool serveIndexWithNonce(ResponseWriter& w, Request& r);
  std::string danDauAsset(const std::string& html);
  std::string dauAsset(const std::string& path);
  std::string dauBam(const std::string& path);

  // Handlers.
  void handlePing(ResponseWriter& w, Request& r);
  void handleOpenFilesFolders(ResponseWriter& w, Request& r);
  void handleWebFiles(ResponseWriter& w, Request& r);
  void handleShutdown(ResponseWriter& w, Request& r);
  void handleSysMem(ResponseWriter& w, Request& r);
  void handleDevice(ResponseWriter& w, Request& r);

 private:
  Server() = default;
  void routes();

  size_t placeholders_ = 0;
  std::mutex bamMu_;
  std::unordered_map<std::string, std::string> bamAsset_;
};

// JSON replies: "application/json; charset=utf-8", <, >, & (and U+2028,
// U+2029) escaped, one line feed after the value.
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v);
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v);
void writeError(ResponseWriter& w, int status, const std::string& msg);
// The JSON text writeJSON sends (without the line feed).
std::string encodeJSON(const nlohmann::ordered_json& v);
std::string encodeJSON(const nlohmann::json& v);

// UI nonce kept in ~/.config/juv/ui_nonce.
std::string uiNonceDir();
std::string newUINonce();
// Reads the nonce file as the server would accept it ("" when missing or bad).
std::string docUINonce();

bool laDieuHuongTrang(const Request& r);
std::string chenSauHead(const std::string& html, const std::string& insert);
std::string stampCaller(const std::string& params, const std::string& caller, long long conv);
bool clientIsLoopback(const Request& r);
bool isLoopbackRequest(const Request& r);
std::string localURLPort(const std::string& baseURL);
void datCacheTinh(ResponseWriter& w, const Request& r);

}  // namespace juv::server
