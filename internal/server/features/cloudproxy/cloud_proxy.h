// The cloud proxies: the UI, add-on pages and agents reach allowed cloud
// paths through the host, which adds the owner's login.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/server/core/services.h"

namespace juv::server {

class CloudProxy {
 public:
  explicit CloudProxy(Services& s);
  ~CloudProxy();
  CloudProxy(const CloudProxy&) = delete;
  CloudProxy& operator=(const CloudProxy&) = delete;
  // Joins the refreshes started after a write; idempotent.
  void stop();

  void handleCloudProxy(ResponseWriter& w, Request& r);
  void handleBookingProxy(ResponseWriter& w, Request& r);

  // Called after a change to the team boards went through (unset: no cache).
  std::function<void()> quenBangViec;
  // The code watch's resync after a board change (in the background).
  std::function<void()> codeCanhTheoBang;

  // Writes under these cloud paths are the owner's acts in the UI only.
  bool qoxChiGiaoDien(const Request& r, const std::string& path) const;

 private:
  // Runs fn on its own thread, owned here and joined at stop.
  void chay(const char* name, std::function<void()> fn);

  Services& s;
  struct Task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  bool stopped_ = false;
};

// Proxy helpers.
std::string deviceDichCloud(const Request& r, const std::string& path);
std::string contentTypePubView(const std::string& path, int status);
// The path after /api/cloud/ as received (escaped), checked: no "." or ".."
// segment, no empty segment but a final one, no encoded "/" or "\\".
struct DuongCloud {
  enum { Ok, Empty, Bad } kind = Bad;
  std::string path;      // decoded and trimmed, for the prefix rules
  std::string upstream;  // "/api/app/" + path, escaped again
};
DuongCloud duongCloudSach(const std::string& rawRest);
bool duongBookingHopLe(const std::string& rest);

}  // namespace juv::server
