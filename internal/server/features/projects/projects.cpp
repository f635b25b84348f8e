// Projects and their folders: the slug folder a new project gets, where a
// conversation's agent starts, the project routes with their conversation
// counts, the folder browser of the UI and the relay of its project tree.
#include "internal/server/features/projects/projects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/auth/client.h"
#include "internal/base/text.h"
#include "internal/bodau/bodau.h"
#include "internal/bodau/utf8.h"
#include "internal/fsx/fsx.h"
#include "internal/safego/safego.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "platform/platform.h"

namespace juv::server {

namespace fs = std::filesystem;

namespace {

// Lower-case Vietnamese letters and the ASCII letter each folds to.
const std::unordered_map<char32_t, char>& asciiFold() {
  static const std::unordered_map<char32_t, char> m = [] {
    const std::pair<char, const char*> rows[] = {
        {'a', "áàảãạăắằẳẵặâấầẩẫậ"}, {'e', "éèẻẽẹêếềểễệ"}, {'i', "íìỉĩị"}, {'o', "óòỏõọôốồổỗộơớờởỡợ"},
        {'u', "úùủũụưứừửữự"},       {'y', "ýỳỷỹỵ"},       {'d', "đ"},
    };
    std::unordered_map<char32_t, char> out;
    for (const auto& [ascii, letters] : rows) {
      std::string_view s(letters);
      for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = bodau::DocKyTu(s, i, &cp);
        out[cp] = ascii;
        i += n;
      }
    }
    return out;
  }();
  return m;
}

std::string homeDir() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool laThuMuc(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Creates the folder with its parents, 0755; the cause on failure.
std::optional<std::string> taoThuMuc(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return ec.message();
  if (!laThuMuc(p)) return std::string("không phải thư mục");
  return std::nullopt;
}

std::string chaCua(const std::string& p) {
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

void Projects::enrichProjectConvCounts(std::vector<auth::Project>& projects) {
  if (projects.empty()) return;
  std::map<int64_t, std::vector<int64_t>> map;
  bool cu;
  {
    std::lock_guard l(demMu_);
    map = demIds_;
    cu = !demCo_ || std::chrono::steady_clock::now() - demLuc_ >= std::chrono::seconds(15);
  }
  if (cu) {
    // One listing per project, side by side; each writes its own slot and
    // all are joined before the list is answered.
    std::vector<std::optional<std::vector<int64_t>>> slots(projects.size());
    std::vector<std::jthread> listings;
    listings.reserve(projects.size());
    for (size_t i = 0; i < projects.size(); ++i) {
      listings.emplace_back([this, &projects, &slots, i] {
        safego::Run("project_handlers/enrichProjectConvCounts", [&] {
          auto list = s.core->ListConversations(projects[i].ID);
          if (!list.ok()) return;
          std::vector<int64_t> ids;
          for (const auto& cv : *list) ids.push_back(cv.ID);
          slots[i] = std::move(ids);
        });
      });
    }
    listings.clear();
    map.clear();
    for (size_t i = 0; i < projects.size(); ++i)
      if (slots[i]) map[projects[i].ID] = std::move(*slots[i]);
    std::lock_guard l(demMu_);
    demIds_ = map;
    demLuc_ = std::chrono::steady_clock::now();
    demCo_ = true;
  }
  std::set<std::string> running;
  if (s.sessionRunningIDs)
    for (auto& k : s.sessionRunningIDs()) running.insert(k);
  for (auto& p : projects) {
    auto it = map.find(p.ID);
    if (it == map.end()) continue;
    p.ConvCount = static_cast<int>(it->second.size());
    p.StartedCount = static_cast<int>(std::count_if(it->second.begin(), it->second.end(),
                                                    [&](int64_t id) { return running.count(std::to_string(id)) > 0; }));
  }
}

namespace {

bool laDevice(const std::string& d) {
  if (d.empty() || d.size() > 128) return false;
  return std::all_of(d.begin(), d.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

void loiCay(ResponseWriter& w, int status, const char* code, const char* msg) {
  writeJSON(w, status, nlohmann::ordered_json{{"ok", false}, {"code", code}, {"error", msg}});
}

constexpr size_t kCayToiDa = 262144;

}  // namespace

Projects::Projects(Services& services) : s(services) {
  // The cloud client names a new project's folder by the folder rule.
  auth::SetProjectDir([](const std::string& name, int64_t id) { return projectDir(name, id); });
}

void Projects::quenDemConv() {
  std::lock_guard l(demMu_);
  demIds_.clear();
  demCo_ = false;
}

// --- folder rules ---

std::string projectSlug(const std::string& name) {
  const std::string low = bodau::ChuThuong(name);
  const auto& fold = asciiFold();
  std::string out;
  bool gach = false;
  for (size_t i = 0; i < low.size();) {
    char32_t cp = 0;
    size_t n = bodau::DocKyTu(low, i, &cp);
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    i += n;
    if (auto it = fold.find(cp); it != fold.end()) cp = static_cast<char32_t>(it->second);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
      gach = false;
    } else if (!gach) {
      out += '_';
      gach = true;
    }
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return "du_an";
  size_t b = out.find_last_not_of('_');
  out = out.substr(a, b - a + 1);
  // A folder name has at most 255 bytes: a long name's slug is cut so that
  // "<slug>___<id>" can always be made.
  if (out.size() > kSlugToiDa) {
    out.resize(kSlugToiDa);
    out.erase(out.find_last_not_of('_') + 1);
  }
  return out;
}

bool trongThuMucHeThong(const std::string& path) {
  if (path.empty()) return false;
  const std::string p = lowerASCII(fsx::Clean(path));
  for (const char* v : {"WINDIR", "SystemRoot"}) {
    const char* val = std::getenv(v);
    if (!val || !*val) continue;
    const std::string base = lowerASCII(fsx::Clean(val));
    if (p == base) return true;
    if (base == "/" || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/'))
      return true;
  }
  return false;
}

std::string appBaseDir() {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  if (!ec && !cwd.empty() && cwd != "/" && !trongThuMucHeThong(cwd)) return cwd;
  std::string home = homeDir();
  return home.empty() ? "." : home;
}

std::string projectDir(const std::string& name, int64_t id) {
  return fsx::Join({appBaseDir(), projectSlug(name) + "___" + std::to_string(id)});
}

std::string legacyConvDir(const std::string& projectFolder, int64_t conv) {
  if (TrimSpace(projectFolder).empty()) return "";
  std::string p = fsx::Join({projectFolder, "conv_" + std::to_string(conv)});
  return laThuMuc(p) ? p : "";
}

std::string diKhoiHeThong(const std::string& folder) {
  if (folder.empty() || !trongThuMucHeThong(folder)) return folder;
  std::string clean = fsx::Clean(folder);
  std::string last = clean.substr(clean.rfind('/') + 1);
  if (last.empty()) return folder;
  std::string moved = fsx::Join({appBaseDir(), last});
  if (taoThuMuc(moved)) return folder;
  return moved;
}

std::string spawnCwdForConv(const std::string& projectFolder, const std::string& sessionID,
                            const std::string& sessionFolder, int64_t conv) {
  if (!sessionID.empty() && !TrimSpace(sessionFolder).empty()) return sessionFolder;
  std::string folder = diKhoiHeThong(TrimSpace(projectFolder));
  if (!sessionID.empty() && !folder.empty()) {
    if (std::string legacy = legacyConvDir(folder, conv); !legacy.empty()) return legacy;
  }
  return folder;
}

// --- project routes ---

void Projects::handleProjectsList(ResponseWriter& w, Request&) {
  auto list = s.core->ListProjects();
  if (!list.ok()) return writeCoreErr(w, list.error());
  enrichProjectConvCounts(*list);
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : *list) out.push_back(auth::projectJSON(p));
  writeJSON(w, 200, nlohmann::ordered_json{{"projects", out}});
}

void Projects::handleProjectCreate(ResponseWriter& w, Request& r) {
  auto body = docThanJSON(r);
  if (!body) return writeError(w, 400, "dữ liệu không hợp lệ");
  std::string name;
  if (auto it = body->find("name"); it != body->end()) {
    if (!it->is_string() && !it->is_null()) return writeError(w, 400, "dữ liệu không hợp lệ");
    if (it->is_string()) name = TrimSpace(it->get<std::string>());
  }
  if (name.empty()) return writeError(w, 400, "tên dự án không được trống");
  auto p = s.core->CreateProject(name, "");
  if (!p.ok()) return writeCoreErr(w, p.error());
  std::string dir = projectDir(name, p->ID);
  if (auto cause = taoThuMuc(dir)) return writeError(w, 500, "không tạo được thư mục dự án: " + *cause);
  if (auto st = s.core->UpdateProject(p->ID, name, dir); !st.ok()) return writeCoreErr(w, st.error());
  p->Cwd = dir;
  writeJSON(w, 200, auth::projectJSON(*p));
}

void Projects::handleProjectUpdate(ResponseWriter& w, Request& r, const Call& c) {
  if (!chanNguonLa(s, w, r)) return;
  auto body = docThanJSON(r);
  if (!body) return writeError(w, 400, "dữ liệu không hợp lệ");
  auto text = [&](const char* k, bool* bad) {
    auto it = body->find(k);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) *bad = true;
    return it->is_string() ? it->get<std::string>() : std::string();
  };
  bool bad = false;
  std::string name = TrimSpace(text("name", &bad));
  std::string cwd = TrimSpace(text("cwd", &bad));
  if (bad) return writeError(w, 400, "dữ liệu không hợp lệ");
  if (name.empty()) return writeError(w, 400, "tên dự án không được trống");
  auto p = s.core->GetProject(c.id);
  if (!p.ok()) return writeCoreErr(w, p.error());
  std::string folder = p->Cwd;
  if (!cwd.empty() && cwd != p->Cwd) {
    if (cwd.front() != '/') return writeError(w, 400, "đường dẫn thư mục phải tuyệt đối");
    // The folder is later typed into agent terminals (long-prompt links): a
    // control byte there would end the line or drive the terminal, and a NUL
    // would name another folder than the one stored.
    if (std::any_of(cwd.begin(), cwd.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
      return writeError(w, 400, "đường dẫn thư mục có ký tự không hợp lệ");
    // The stored folder is the cleaned form: a project folder never carries
    // "." or ".." steps into a later start.
    cwd = fsx::Clean(cwd);
    std::error_code ec;
    fs::create_directories(cwd, ec);
    if (ec) return writeError(w, 400, "không tạo được thư mục: " + ec.message());
    if (!laThuMuc(cwd)) return writeError(w, 400, "đường dẫn không phải thư mục");
    folder = cwd;
  }
  if (auto st = s.core->UpdateProject(c.id, name, folder); !st.ok()) return writeCoreErr(w, st.error());
  writeJSON(w, 200, nlohmann::ordered_json{{"id", c.id}, {"ok", true}, {"cwd", folder}});
}

void Projects::handleProjectDelete(ResponseWriter& w, Request& r, const Call& c) {
  if (!chanNguonLa(s, w, r)) return;
  auto convs = s.core->ListConversations(c.id);
  if (!convs.ok()) return writeCoreErr(w, convs.error());
  if (!convs->empty()) return writeError(w, 409, "Không xoá được: dự án còn cuộc chat. Xoá hết cuộc chat trước.");
  if (auto st = s.core->DeleteProject(c.id); !st.ok()) return writeCoreErr(w, st.error());
  writeJSON(w, 200, nlohmann::ordered_json{{"id", c.id}, {"ok", true}});
}

// --- folder browser ---

void Projects::handleFsDirs(ResponseWriter& w, Request& r) {
  std::string p = TrimSpace(r.Query("path"));
  if (p == "::drives") {
    auto dirs = nlohmann::ordered_json::array();
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string root = std::string(1, c) + ":\\";
      if (laThuMuc(root)) dirs.push_back({{"name", std::string(1, c) + ":"}, {"path", root}});
    }
    return writeJSON(w, 200, nlohmann::ordered_json{{"path", "::drives"}, {"parent", "::drives"}, {"dirs", dirs}});
  }
  const std::string home = homeDir();
  if (p.empty()) p = home.empty() ? "/" : home;
  if (p.front() != '/') return writeError(w, 400, "đường dẫn phải tuyệt đối");
  // The system would stop reading the name at a NUL and list another folder.
  if (p.find('\0') != std::string::npos) return writeError(w, 400, "đường dẫn có ký tự không hợp lệ");
  p = fsx::Clean(p);
  while (!laThuMuc(p)) {
    std::string up = chaCua(p);
    if (up == p) {
      if (!home.empty()) p = home;
      break;
    }
    p = up;
  }
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return writeError(w, 400, "không đọc được thư mục: " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::directory) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  auto dirs = nlohmann::ordered_json::array();
  for (const auto& n : names) dirs.push_back({{"name", n}, {"path", p == "/" ? "/" + n : p + "/" + n}});
  std::string parent = p == "/" ? "::drives" : chaCua(p);
  writeJSON(w, 200, nlohmann::ordered_json{{"path", p}, {"parent", parent}, {"dirs", dirs}});
}

// --- project-manager tree ---

void Projects::handleProjectmanTree(ResponseWriter& w, Request& r) {
  if (r.header.Has("Sec-Fetch-Site") && r.header.Get("Sec-Fetch-Site") != "same-origin")
    return loiCay(w, 403, "cross_origin", "không cho gọi từ nguồn khác");
  // Writing the tree overwrites the owner's cloud copy: only a caller with proof.
  if (r.method == "PUT" && !s.nguoiGoiCoChungMinh(r)) return loiCay(w, 403, "nguon_la", "nguồn gọi không được phép");
  const std::string device = r.Query("device");
  if (!laDevice(device)) return loiCay(w, 400, "bad_device", "device không hợp lệ");
  auth::CloudAnswer a;
  if (r.method == "GET") {
    a = s.cloud.callRawBytes("GET", "/api/app/project-tree?device_id=" + auth::queryEscape(device), std::nullopt);
  } else if (r.method == "PUT") {
    auto body = r.ReadAll(kCayToiDa);
    if (!body.ok()) return loiCay(w, 413, "too_large", "dữ liệu quá lớn");
    auto j = nlohmann::ordered_json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return loiCay(w, 400, "bad_json", "JSON không hợp lệ");
    j["device_id"] = device;
    a = s.cloud.callRawBytes("PUT", "/api/app/project-tree", encodeJSON(j));
  } else {
    return loiCay(w, 405, "method", "chỉ GET/PUT");
  }
  if (!a.ok() || a.status == 404 || a.status == 502 || a.status == 503)
    return writeJSON(
        w, 200,
        nlohmann::ordered_json{{"ok", false}, {"code", "cloud_unavailable"}, {"error", "chưa đọc được cây từ cloud"}});
  if (a.body.size() > kCayToiDa) return loiCay(w, 502, "too_large", "phản hồi cloud quá lớn");
  if (!nlohmann::json::accept(a.body)) return loiCay(w, 502, "bad_cloud", "phản hồi cloud không hợp lệ");
  static const std::set<int> qua{200, 400, 403, 409, 413, 429};
  if (!qua.count(a.status)) return loiCay(w, 502, "cloud_error", "cloud trả lỗi");
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.status);
  w.Write(a.body);
}

}  // namespace juv::server
