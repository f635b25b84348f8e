#include "internal/agentspawn/giay.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/agentspawn/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::agentspawn {

namespace {

constexpr std::string_view kHenGio = "hen-gio:";

struct Giay {
  std::shared_mutex mu;
  std::map<std::string, std::string> giayVe;   // pass → key
  std::map<std::string, std::string> giayCua;  // key → pass
  std::map<std::string, int64_t> henGio;       // scheduler key → conversation id
  std::string giayTep;
};

Giay& G() {
  static Giay g;
  return g;
}

bool LaHenGio(const std::string& key) { return StartsWith(key, kHenGio); }

// Under the write lock. A failed save leaves the file as it was.
void Luu(Giay& g) {
  if (g.giayTep.empty()) return;
  nlohmann::json j = nlohmann::json::object();  // sorted by pass, compact
  for (const auto& [pass, key] : g.giayVe) {
    if (!LaHenGio(key)) j[pass] = key;
  }
  auto st = fsx::GhiChac(g.giayTep, j.dump(), 0600);
  if (!st.ok()) logx::Printf("agentspawn: ghi {}: {}", g.giayTep, st.error().message());
}

void Bo(Giay& g, const std::string& key) {
  auto it = g.giayCua.find(key);
  if (it == g.giayCua.end()) return;
  g.giayVe.erase(it->second);
  g.giayCua.erase(it);
}

}  // namespace

void NapGiay(const std::string& path) {
  Giay& g = G();
  std::unique_lock l(g.mu);
  g.giayTep = path;
  if (path.empty()) return;
  auto data = fsx::DocFile(path);
  if (!data.ok()) return;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*data);
    if (!j.is_object()) throw std::runtime_error("không phải đối tượng JSON");
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) throw std::runtime_error("giá trị không phải chuỗi ở " + k);
    }
  } catch (const std::exception& e) {
    // Kept aside rather than overwritten by the next save.
    std::string aside = path + ".hong";
    std::rename(path.c_str(), aside.c_str());
    logx::Printf("agentspawn: tệp giấy {} hỏng ({}), đã cất sang {}", path, e.what(), aside);
    return;
  }
  for (const auto& [pass, v] : j.items()) {
    std::string key = v.get<std::string>();
    if (pass.empty() || key.empty() || LaHenGio(key) || g.giayCua.count(key)) continue;
    g.giayVe[pass] = key;
    g.giayCua[key] = pass;
  }
  Luu(g);
}

std::string CapGiay(const std::string& key) {
  if (key.empty()) return "";
  unsigned char raw[24];
  if (!platform::RandomBytes(raw, sizeof raw)) return "";
  std::string pass;
  for (unsigned char c : raw) pass += fmt::format("{:02x}", c);
  Giay& g = G();
  std::unique_lock l(g.mu);
  Bo(g, key);
  g.giayVe[pass] = key;
  g.giayCua[key] = pass;
  Luu(g);
  return pass;
}

std::string ConvTheoGiay(const std::string& pass) {
  if (pass.empty()) return "";
  Giay& g = G();
  std::shared_lock l(g.mu);
  auto it = g.giayVe.find(pass);
  return it == g.giayVe.end() ? "" : it->second;
}

bool CoGiay(int64_t convID) {
  if (convID <= 0) return false;
  Giay& g = G();
  std::shared_lock l(g.mu);
  return g.giayCua.count(std::to_string(convID)) > 0;
}

void ThuGiay(const std::string& key) {
  Giay& g = G();
  std::unique_lock l(g.mu);
  if (g.giayCua.count(key)) {
    Bo(g, key);
    Luu(g);
  }
  g.henGio.erase(key);
}

void ThuGiayNeuLa(const std::string& key, const std::string& pass) {
  if (pass.empty()) return;
  Giay& g = G();
  std::unique_lock l(g.mu);
  auto it = g.giayCua.find(key);
  if (it == g.giayCua.end() || it->second != pass) return;
  Bo(g, key);
  Luu(g);
}

int DonGiayMoCoi(const std::function<bool(const std::string& key)>& keep) {
  Giay& g = G();
  std::unique_lock l(g.mu);
  std::vector<std::string> bo;
  for (const auto& [key, pass] : g.giayCua) {
    if (!LaHenGio(key) && !keep(key)) bo.push_back(key);
  }
  for (const auto& key : bo) Bo(g, key);
  if (!bo.empty()) Luu(g);
  return static_cast<int>(bo.size());
}

void DatConvHenGio(const std::string& key, int64_t convID) {
  Giay& g = G();
  std::unique_lock l(g.mu);
  g.henGio[key] = convID;
}

int64_t ConvCuaHenGio(const std::string& key) {
  Giay& g = G();
  std::shared_lock l(g.mu);
  auto it = g.henGio.find(key);
  return it == g.henGio.end() ? 0 : it->second;
}

void XoaHetGiayChoTest() {
  Giay& g = G();
  std::unique_lock l(g.mu);
  g.giayVe.clear();
  g.giayCua.clear();
  g.henGio.clear();
  g.giayTep.clear();
}

}  // namespace juv::agentspawn
