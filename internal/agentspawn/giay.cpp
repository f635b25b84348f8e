#include "internal/agentspawn/giay.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/agentspawn/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::agentspawn {

namespace {

constexpr std::string_view kHenGio = "hen-gio:";

bool LaHenGio(const std::string& key) { return StartsWith(key, kHenGio); }

}  // namespace

SoGiay::SoGiay(DangChay dangChay) : dangChay_(std::move(dangChay)) {}

// Under the write lock. A failed save leaves the file as it was.
void SoGiay::luu() {
  if (giayTep_.empty()) return;
  nlohmann::json j = nlohmann::json::object();  // sorted by pass, compact
  for (const auto& [pass, key] : giayVe_) {
    if (!LaHenGio(key)) j[pass] = key;
  }
  auto st = fsx::GhiChac(giayTep_, j.dump(), 0600);
  if (!st.ok()) logx::Printf("agentspawn: ghi {}: {}", giayTep_, st.error().message());
}

void SoGiay::bo(const std::string& key) {
  auto it = giayCua_.find(key);
  if (it == giayCua_.end()) return;
  giayVe_.erase(it->second);
  tuTep_.erase(it->second);
  giayCua_.erase(it);
}

void SoGiay::NapGiay(const std::string& path) {
  std::unique_lock l(mu_);
  giayTep_ = path;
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
    if (pass.empty() || key.empty() || LaHenGio(key) || giayCua_.count(key)) continue;
    giayVe_[pass] = key;
    giayCua_[key] = pass;
    tuTep_.insert(pass);
  }
  luu();
}

std::string SoGiay::CapGiay(const std::string& key) {
  if (key.empty()) return "";
  unsigned char raw[24];
  if (!platform::RandomBytes(raw, sizeof raw)) return "";
  std::string pass;
  for (unsigned char c : raw) pass += fmt::format("{:02x}", c);
  std::unique_lock l(mu_);
  bo(key);
  giayVe_[pass] = key;
  giayCua_[key] = pass;
  luu();
  return pass;
}

std::string SoGiay::ConvTheoGiay(const std::string& pass) const {
  if (pass.empty()) return "";
  std::string key;
  bool tuTep = false;
  {
    std::shared_lock l(mu_);
    auto it = giayVe_.find(pass);
    if (it == giayVe_.end()) return "";
    key = it->second;
    tuTep = tuTep_.count(pass) > 0;
  }
  // The program that held a pass of an earlier run ended with that run,
  // unless its session runs again; asked outside the lock.
  if (tuTep && !(dangChay_ && dangChay_(key))) return "";
  return key;
}

bool SoGiay::CoGiay(int64_t convID) const {
  if (convID <= 0) return false;
  std::shared_lock l(mu_);
  return giayCua_.count(std::to_string(convID)) > 0;
}

void SoGiay::ThuGiay(const std::string& key) {
  std::unique_lock l(mu_);
  if (giayCua_.count(key)) {
    bo(key);
    luu();
  }
  henGio_.erase(key);
}

void SoGiay::ThuGiayNeuLa(const std::string& key, const std::string& pass) {
  if (pass.empty()) return;
  std::unique_lock l(mu_);
  auto it = giayCua_.find(key);
  if (it == giayCua_.end() || it->second != pass) return;
  bo(key);
  luu();
}

int SoGiay::DonGiayMoCoi(const std::function<bool(const std::string& key)>& keep) {
  std::unique_lock l(mu_);
  std::vector<std::string> drop;
  for (const auto& [key, pass] : giayCua_) {
    if (!LaHenGio(key) && !keep(key)) drop.push_back(key);
  }
  for (const auto& key : drop) bo(key);
  if (!drop.empty()) luu();
  return static_cast<int>(drop.size());
}

void SoGiay::DatConvHenGio(const std::string& key, int64_t convID) {
  std::unique_lock l(mu_);
  henGio_[key] = convID;
}

int64_t SoGiay::ConvCuaHenGio(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = henGio_.find(key);
  return it == henGio_.end() ? 0 : it->second;
}

}  // namespace juv::agentspawn
