// The owner's API keys on their way to the proxy: adding and deleting them
// in apikeys.json (one lock around every change), the managed block of the
// proxy's config.yaml that carries them, their provider catalogues, and the
// default model of a Claude key.
#pragma once
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/kho.h"

namespace juv::cpa {

inline constexpr const char* kKhoiBatDau = "# >>> KEPPO-APIKEYS (khối do Keppo Mini quản — đừng sửa tay) >>>";
inline constexpr const char* kKhoiKetThuc = "# <<< KEPPO-APIKEYS <<<";
inline constexpr const char* kErrKhoaKhongDoc = "apikeys.json không đọc được — giữ nguyên tệp, không ghi đè";

Status saveAPIKeys(const std::vector<ApiKey>& keys);

// The block text ("" for no keys).
std::string buildAPIKeyBlock(const std::vector<ApiKey>& keys);
std::string stripAPIKeyBlock(const std::string& text);
struct KetQuaKhoi {
  bool changed = false;
  bool compat = false;
  Status err;
};
// Rewrites config.yaml with the block at its end; a missing file is no error.
KetQuaKhoi ghiKhoiKhoa(const std::vector<ApiKey>& keys);
Status syncAPIKeysToConfig();

// Adds a key; the model it brings ("" for direct keys and Claude keys).
Result<std::string> addAPIKey(const std::string& provider, const std::string& key, const std::string& label,
                              const std::string& baseURL, const std::string& model);
Status deleteAPIKey(const std::string& id);
// Makes a model the default of the local settings and the marker.
Status applyModel(int port, const std::string& model);

// Provider catalogues of keys.
struct GoiDanhMuc {
  int status = 0;
  std::string body;
};
// The network fetch: URL, the key's secret, the deadline. Filled by the host
// with its guarded client; the default dials with the address guard below.
using DanhMucGoiFn =
    std::function<Result<GoiDanhMuc>(const std::string& url, const std::string& secret, std::chrono::milliseconds)>;
void datDanhMucGoi(DanhMucGoiFn fn);
// The address guard of catalogue fetches: link-local and metadata addresses.
bool diaChiNhayCam(std::span<const uint8_t> ip);
// The guard on one "host:port" about to be dialled: "địa chỉ lạ" when it
// does not split, "địa chỉ bị chặn" for a sensitive IP; host names pass
// (their addresses are checked at the dial).
Status chanDiaChiNhayCam(const std::string& hostPort);
// The Anthropic API's base URL (a setting; JUV_CPA_BASE_ANTHROPIC holds only for loopback).
std::string anthropicBase();
std::string danhMucDir();
bool coDanhMuc(const ApiKey& k);
// One fetch of a key's catalogue, no cache.
Result<std::vector<std::string>> DanhMucKhoa(const ApiKey& k);
std::vector<std::string> docDanhMuc(const std::string& body);
std::vector<std::string> danhMucDemCuaKhoa(const std::string& id);
Status lamMoiKhoa(const ApiKey& k, bool force);
// Background refreshes run through go (the host's task group).
void LamMoiDanhMucKhoa(const std::string& id, const std::function<void(std::function<void()>)>& go);
void LamMoiDanhMucMoiKhoa(const std::function<void(std::function<void()>)>& go);
// Refreshes every key with a catalogue; returns once the keys that had none
// known have been fetched (the others go on in the background).
void LamMoiDanhMucThieuCho(const std::function<void(std::function<void()>)>& go);
void xoaDemKhoa(const std::string& id);

// Claude keys' default model.
struct PhienBanClaude {
  std::vector<unsigned long long> so;
  unsigned long long ngay = 0;
};
PhienBanClaude phienBanClaude(const std::string& id);
bool moiHon(const std::string& a, const std::string& b);
std::string ChonModelMacDinhClaude(const std::vector<std::string>& ids);
Result<std::string> datMacDinhClaude(const std::string& id);

}  // namespace juv::cpa
