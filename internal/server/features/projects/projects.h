// Projects and their folders: the slug folder a new project gets, where a
// conversation's agent starts, the project routes with their conversation
// counts, the folder browser of the UI and the relay of its project tree.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/server/core/route.h"

namespace juv::auth {
struct Project;
}

namespace juv::server {

class Services;

// --- folder rules ---

std::string projectSlug(const std::string& name);
inline constexpr size_t kSlugToiDa = 200;  // bytes of a slug, room left for "___<id>"
std::string appBaseDir();
std::string projectDir(const std::string& name, int64_t id);
std::string legacyConvDir(const std::string& projectFolder, int64_t conv);
bool trongThuMucHeThong(const std::string& path);
std::string diKhoiHeThong(const std::string& folder);
std::string spawnCwdForConv(const std::string& projectFolder, const std::string& sessionID,
                            const std::string& sessionFolder, int64_t conv);

class Projects {
 public:
  explicit Projects(Services& s);
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  void handleProjectsList(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProjectCreate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProjectUpdate(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleProjectDelete(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleFsDirs(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProjectmanTree(httpd::ResponseWriter& w, httpd::Request& r);

  // Forgets the conversation counts of the project list (kept for 15 s).
  void quenDemConv();

 private:
  void enrichProjectConvCounts(std::vector<auth::Project>& projects);

  Services& s;
  // The conversation ids per project, read at most every 15 s.
  std::mutex demMu_;
  std::chrono::steady_clock::time_point demLuc_{};
  bool demCo_ = false;
  std::map<int64_t, std::vector<int64_t>> demIds_;
};

}  // namespace juv::server
