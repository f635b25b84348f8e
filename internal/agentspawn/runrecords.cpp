#include "internal/agentspawn/runrecords.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/agentspawn/ptysession.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"

namespace juv::agentspawn {

namespace {
// The largest process id the kernel hands out.
constexpr uint64_t kPidLimit = 4194304;
}  // namespace

std::string MarkDigest(std::string_view mark) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(mark.data()), mark.size(), d);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void RunRecords::SetPath(std::string path) {
  std::lock_guard l(mu_);
  path_ = std::move(path);
}

void RunRecords::Add(const std::string& key, const platform::ProcID& proc, const std::string& treeMark) {
  if (proc.pid <= 0) return;
  std::lock_guard l(mu_);
  if (path_.empty()) return;
  recs_[key] = RunRecord{proc, treeMark.empty() ? "" : MarkDigest(treeMark)};
  saveLocked();
}

void RunRecords::Remove(const std::string& key, const platform::ProcID& proc) {
  std::lock_guard l(mu_);
  if (path_.empty()) return;
  auto it = recs_.find(key);
  if (it == recs_.end() || it->second.proc.pid != proc.pid || it->second.proc.start != proc.start) return;
  recs_.erase(it);
  saveLocked();
}

void RunRecords::saveLocked() {
  nlohmann::ordered_json procs = nlohmann::ordered_json::array();
  for (const auto& [key, r] : recs_) {
    procs.push_back({{"key", key}, {"pid", r.proc.pid}, {"start", r.proc.start}, {"mark", r.markDigest}});
  }
  nlohmann::ordered_json doc{{"boot", platform::BootID()}, {"procs", procs}};
  if (auto st = fsx::GhiChac(path_, doc.dump(), 0600); !st.ok())
    logx::Printf("agentspawn: ghi {} lỗi: {}", path_, st.error().msg);
}

int EndLeftovers(const std::string& path) {
  if (path.empty()) return 0;
  auto data = fsx::DocFile(path);
  if (!data.ok()) return 0;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  std::vector<platform::ProcID> roots;
  std::set<std::string> marks;
  const std::string boot = platform::BootID();
  auto text = [](const nlohmann::json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [](const nlohmann::json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t{0};
  };
  // Start times count from boot: records of another boot name nothing now.
  auto procs = doc.is_object() ? doc.find("procs") : doc.end();
  if (doc.is_object() && !boot.empty() && text(doc, "boot") == boot && procs != doc.end() && procs->is_array()) {
    for (const auto& r : *procs) {
      if (!r.is_object()) continue;
      const uint64_t pid = number(r, "pid");
      platform::ProcID p{pid <= kPidLimit ? static_cast<int>(pid) : 0, number(r, "start")};
      // A record without its start time could name a stranger.
      if (p.pid > 0 && p.start != 0 && platform::ProcessIs(p)) roots.push_back(p);
      if (std::string m = text(r, "mark"); !m.empty()) marks.insert(m);
    }
  } else if (!doc.is_object()) {
    logx::Printf("agentspawn: {} hỏng, bỏ qua", path);
  }
  platform::EnvMark mark;
  if (!marks.empty()) {
    mark = [&marks](std::string_view e) {
      return e.substr(0, kTreeMarkPrefix.size()) == kTreeMarkPrefix && marks.count(MarkDigest(e)) > 0;
    };
  }
  std::set<int> ids;
  for (const auto& p : roots) ids.insert(p.pid);
  for (const auto& p : platform::ProcessesWithEnv(mark)) ids.insert(p.pid);
  const int found = static_cast<int>(ids.size());
  if (found > 0) {
    logx::Printf("agentspawn: host trước để lại {} tiến trình agent — kết thúc", found);
    if (auto st = platform::KillTrees(roots, mark); !st.ok())
      logx::Printf("agentspawn: kết thúc tiến trình cũ lỗi: {}", st.error().msg);
  }
  (void)fsx::GhiChac(path, nlohmann::ordered_json{{"boot", boot}, {"procs", nlohmann::ordered_json::array()}}.dump(),
                     0600);
  return found;
}

}  // namespace juv::agentspawn
