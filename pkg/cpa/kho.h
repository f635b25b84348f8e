// The proxy's sources as the manager and the gateway read them: the two
// provider tables, the stored API keys (apikeys.json), the OAuth account files
// of the proxy's auth folder, and the source store built from both with its
// short ids ("tk-" + 8 hex) that pin a model name to one source. Everything
// is read afresh from disk at each call; nothing here writes.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::cpa {

// One row of a provider table; a key the row does not hold reads as "".
struct ProviderRow {
  std::string key;
  std::string label;
  std::string field;
  std::string hint;
  std::string compat;
  std::string custom;
  std::string base_url;
  std::string model;
};
// The five providers signed in through the proxy's login (key, label only).
const std::vector<ProviderRow>& loginProviders();
// The nine API-key providers, in display order; preset base URLs come from
// the vendor-host settings.
std::vector<ProviderRow> apiKeyProviders();

// The model owner the proxy reports a provider's models under (the provider
// itself without a row).
std::string providerOwner(const std::string& provider);
// "anthropic" for "claude", any other name unchanged.
std::string chuanOwner(const std::string& name);
// Row look-ups by exact provider key.
std::string apiKeyFieldOf(const std::string& provider);
bool isCompatProvider(const std::string& provider);
struct ProviderPreset {
  std::string baseURL;
  std::string model;
  bool custom = false;
};
ProviderPreset providerPreset(const std::string& provider);
// The base URL of a vendor's public API ("groq", "deepseek", "openrouter",
// "kimi", "openai", "xai"): a setting whose JUV_CPA_BASE_<VENDOR> override
// holds only for a loopback address.
std::string vendorBase(const std::string& vendor);

// One stored API key (apikeys.json), fields in file order.
struct ApiKey {
  std::string ID;
  std::string Provider;
  std::string Key;
  std::string Label;
  std::string BaseURL;
  std::string Model;
  std::string Added;
};
std::string apiKeysPath();
// The stored keys; a missing or unreadable file reads as none.
std::vector<ApiKey> loadAPIKeys();
// The stored keys, telling an unreadable file (an error) from a missing one
// (no keys), for writers that must not replace what they could not read.
Result<std::vector<ApiKey>> docAPIKeys();
// The key's display form: first 4 and last 4 bytes around "…" for keys of
// more than 8 bytes (never splitting a UTF-8 sequence), else one "•" per byte.
std::string maskKey(const std::string& key);
// A key's own trimmed label, else its provider's label, else the provider.
std::string niceKeyLabel(const ApiKey& k);
// A key as listed to the user: the secret only masked.
struct ApiKeyView {
  std::string id;
  std::string provider;
  std::string label;
  std::string masked;
  std::string base_url;
  std::string model;
  std::string added;
};
std::vector<ApiKeyView> listAPIKeys();
// The model of the first stored compatible key that has one ("" when none).
std::string firstCompatModel();

// One OAuth account file of the proxy's auth folder.
struct Account {
  std::string File;  // as on disk, ".json" or ".json.off"
  std::string Email;
  std::string Provider;
  std::string Expired;
  bool Disabled = false;
  bool Paused = false;
  std::string Project;
  // Display fields, filled by the key-use decorations.
  std::string Owner;
  std::string Model;
  std::vector<std::string> Models;
};
// The account files (regular files ending ".json" or ".json.off"), sorted by
// file name; an unreadable folder gives none, an unreadable file a record
// from its name.
std::vector<Account> listAccounts();
// Accounts that may serve: not disabled, with a provider, paused ones too,
// ordered by file name without ".off".
std::vector<Account> rotatableAccounts();
// The account file name without a trailing ".off".
std::string baseFileOf(const std::string& name);
// The owner of an account's models.
std::string ownerOf(const Account& a);

// One source of the store.
struct ThanhVien {
  std::string Ma;    // account file name without ".off", or "key:" + key id
  std::string Loai;  // "acc" or "key"
  std::string Owner;
  std::string Nhan;
  Account acc;
  ApiKey key;
};
// The store: accounts that may serve (by base file name), then keys (by id).
std::vector<ThanhVien> khoThanhVien();

inline constexpr const char* kErrNguonLaGhim =
    "không thấy nguồn này trong kho (dùng mã tk-xxxxxxxx hoặc key:<mã> từ `juv llm`)";

// "tk-" + the first 8 hex digits of SHA-256 of the full id.
std::string MaNgan(const std::string& fullId);
std::string tienToCua(const ThanhVien& tv);
// short id + "/" + model.
std::string moHinhCoTienTo(const ThanhVien& tv, const std::string& model);
// The model name without a leading source prefix.
std::string BoTienTo(const std::string& model);
// The pinned name's prefix with another model (the model alone when unpinned).
std::string DoiModel(const std::string& pinned, const std::string& model);
// Owner and label of a key as a source.
std::string ownerCuaKhoa(const ApiKey& k);
std::string nhanKhoa(const ApiKey& k);
// Members of one kind ("acc", "key" or "") and provider ("" for any):
// accounts match by owner, keys by provider id. A playlist tier ("pl:…")
// is answered by tierPL, which gives none until playlists exist.
std::vector<ThanhVien> khoTheoLoai(
    const std::vector<ThanhVien>& kho, const std::string& loai, const std::string& nha,
    const std::function<std::vector<ThanhVien>(const std::vector<ThanhVien>&, const std::string&)>& tierPL = {});

// Short display name of a provider id ("Khác" for "").
std::string tenNhaNgan(const std::string& provider);
// The provider whose public API host a base URL names ("" for any other).
std::string nhaTuBaseURL(const std::string& baseURL);
struct NhaLoai {
  std::string nha;
  std::string loai;
};
NhaLoai nhaCuaTV(const ThanhVien& tv);

// Look-ups by short id over a store (the fresh one by default).
NhaLoai NhaTheoTienTo(const std::string& prefix);
NhaLoai NhaTheoTienTo(const std::vector<ThanhVien>& kho, const std::string& prefix);
std::string EmailTheoTienTo(const std::string& prefix);
std::string EmailTheoTienTo(const std::vector<ThanhVien>& kho, const std::string& prefix);
std::string NhanKhoaTheoTienTo(const std::string& prefix);
std::string NhanKhoaTheoTienTo(const std::vector<ThanhVien>& kho, const std::string& prefix);
struct NguonKho {
  std::string ma;
  std::string tienTo;
};
// A user's source text (full id, short id, key id with or without "key:").
Result<NguonKho> TraNguonKho(const std::string& query);
Result<NguonKho> TraNguonKho(const std::vector<ThanhVien>& kho, const std::string& query);

}  // namespace juv::cpa
