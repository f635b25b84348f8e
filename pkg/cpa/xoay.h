// How the store uses its sources: the key-use mode (keymode.json), the
// models remembered per account, owner and key (rotate.json), the declared
// capabilities of keys, and the account list as the user sees it.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/kho.h"

namespace juv::cpa {

std::string keyModePath();
std::string rotatePath();

// "rotate" when keymode.json says exactly so, else "sticky".
std::string loadBrainMode();
Status saveBrainMode(const std::string& mode);
// Stores a (trimmed) mode; "rotate" needs two sources in the store.
Status setBrainMode(const std::string& mode);

struct RotateState {
  std::string Last;
  std::map<std::string, std::string> AccModels;
  std::map<std::string, std::string> Models;
  std::map<std::string, std::vector<std::string>> OwnerModels;
  std::map<std::string, std::string> NhaModels;
  std::map<std::string, std::string> KeyModels;
  std::map<std::string, std::string> LastLoai;
  std::map<std::string, std::vector<std::string>> KeyCaps;
};
// A missing or broken file reads as the empty record; the old owner name
// "claude" is merged into "anthropic".
RotateState loadRotate();
// The file's text, read in order with the cursor writes of this process.
Result<std::string> docTepRotate();
// The file parsed (an empty object when missing or not an object), in the
// same order with the writes; kept in memory while the file is unchanged.
std::shared_ptr<const nlohmann::json> docRotateJSON();
Status saveRotate(const RotateState& r);
// Runs change on the file under the one lock every writer of rotate.json holds.
Status suaRotate(const std::function<Status(RotateState&)>& change);
// Moves one cursor (tier "" is "last", any other a key of "last_loai") to ma
// under that same lock; an unchanged cursor is not written. Turns move it on
// every call, so the file is swapped atomically with its previous copy
// ("rotate.json.prev") and not flushed: a power cut may only take the cursor
// back to an earlier source.
Status datConTro(const std::string& tang, const std::string& ma);

std::string modelCuaNha(const RotateState& r, const std::string& owner);
std::string modelForAccount(const RotateState& r, const Account& a);
// A member's current model ("" when nothing is known).
std::string modelCuaTV(const RotateState& r, const ThanhVien& tv);

// Model list helpers shared by the store and its model choices.
bool isChatModel(const std::string& id);
int modelWeight(const std::string& id);
bool boModelKhoiDanhMuc(const std::string& owner, const std::string& id);

// One row of the proxy's model list: id and owner.
struct ModelOwner {
  std::string id;
  std::string owner;
};
// Refreshes models and owner_models from the proxy's list (nothing when empty).
void snapshotRotateModels(const std::vector<ModelOwner>& list);
// Up to 20 snapshots, 150 ms apart, until every account has a model.
void snapshotRotateModelsWait(const std::function<std::vector<ModelOwner>()>& list, const std::vector<Account>& accs);
std::map<std::string, std::vector<std::string>> ownerModelChoices(const std::vector<ModelOwner>& list);
std::vector<Account> decorateAccounts(std::vector<Account> accs, const std::vector<ModelOwner>& list);

// Writes "prefix" into an account file, keeping its other keys (0600);
// whether the file changed.
bool ganTienToTep(const std::string& path, const std::string& prefix);

// Every paused account file takes its plain name back (or goes, when a plain
// twin exists).
void enableAllAccounts();

Status setAccountModel(const std::string& file, const std::string& model);
Status setNhaModel(const std::string& owner, const std::string& model);
// Only stores the choice; the caller brings it to the proxy's key block.
Status setKeyModel(const std::string& id, const std::string& model);

// Declared capabilities of an API key ("doc-hinh", "audio"); the key's short id.
Result<std::string> DatKhaNangKhoa(const std::string& source, const std::vector<std::string>& caps);
bool CoKhaNangKhoa(const RotateState& r, const std::string& keyID, const std::string& cap);

}  // namespace juv::cpa
