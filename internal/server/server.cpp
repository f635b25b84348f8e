#include "internal/server/server.h"

#include <chrono>

#include "internal/logx/log.h"

namespace juv::server {

std::atomic<int> shuttingDown{0};

namespace {

std::string base36(unsigned long long v) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  }
  return s;
}

}  // namespace

std::unique_ptr<Server> Server::New(std::shared_ptr<httpd::FileSystem> web,
                                    pluginhost::Manager* mgr, std::function<void()> onQuit,
                                    std::string localURL) {
  if (mgr) mgr->SetHostURL(localURL);

  std::unique_ptr<Server> s(new Server());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  s->bootID = base36(static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  s->uiNonce = newUINonce();
  s->web = std::move(web);
  s->mgr = mgr;
  s->onQuit = std::move(onQuit);
  s->localURL = std::move(localURL);

  s->routes();
  return s;
}

httpd::Handler Server::Handler() {
  return [this](ResponseWriter& w, Request& r) { mux.Serve(w, r); };
}

// Agent passes arrive with the session manager; with none kept there is
// nothing to prune yet.
void Server::DonGiayMoCoi() {}

void Server::routes() {
  auto bind = [this](const char* pattern, void (Server::*h)(ResponseWriter&, Request&)) {
    mux.Handle(pattern, [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); });
  };
  bind("GET /api/device", &Server::handleDevice);
  bind("POST /api/perms/open-settings", &Server::handleOpenFilesFolders);
  bind("GET /api/ping", &Server::handlePing);
  bind("POST /api/shutdown", &Server::handleShutdown);
  bind("GET /api/sys/mem", &Server::handleSysMem);

  // The web files answer everything no other route takes.
  bind("/", &Server::handleWebFiles);
}

}  // namespace juv::server
