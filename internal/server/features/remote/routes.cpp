// GET and PUT /api/conversations/{id}/remote-inject.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/services.h"
#include "internal/server/features/remote/remote.h"

namespace juv::server {

namespace {

// A settings change is a handful of members and a collaborator list.
constexpr size_t kRemoteBodyMax = 64 * 1024;

std::optional<int64_t> idCuaDuong(const httpd::Request& r) {
  auto id = parseRemoteInjectConvID(r.PathValue("id"));
  if (!id.ok()) return std::nullopt;
  return *id;
}

// The PUT body as the record's members; nullopt when it does not decode
// (not an object, or a member of the wrong type).
struct ThanSua {
  bool enabled = false;
  std::optional<std::vector<std::string>> collab;
  int pollSec = 0, nudgeMin = 0, maxWaitMin = 0;
};
std::optional<ThanSua> docThanSua(const std::string& raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ThanSua t;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    t.enabled = it->get<bool>();
  }
  if (auto it = j.find("collab"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    t.collab.emplace();
    for (const auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      t.collab->push_back(e.get<std::string>());
    }
  }
  for (auto [k, out] : {std::pair<const char*, int*>{"poll_sec", &t.pollSec},
                        std::pair<const char*, int*>{"nudge_after_min", &t.nudgeMin},
                        std::pair<const char*, int*>{"max_wait_min", &t.maxWaitMin}}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    const auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    *out = static_cast<int>(v);
  }
  return t;
}

}  // namespace

// The block carries the relay token: the owner's UI, or the chat's own agent.
void Remote::handleGetRemoteInject(httpd::ResponseWriter& w, httpd::Request& r, const Call&) {
  auto id = idCuaDuong(r);
  if (!id) return writeError(w, 400, "id không hợp lệ");
  if (!s_.laChuMayGoi(r, nullptr)) {
    auto caller = convCuaNguoiGoi(s_, r);
    if (!caller || *caller != *id) return tuChoiNguonLa(w);
  }
  if (!s_.core) return writeError(w, 503, "core store chưa sẵn sàng");
  if (auto c = s_.core->GetConversation(*id); !c.ok()) return writeCoreErr(w, c.error());
  auto cfg = getRemoteInjectConfig(*id);
  if (!cfg.ok()) return writeError(w, 502, "không đọc được cấu hình");
  writeJSON(w, 200, remoteInjectMeta(*id, *cfg));
}

void Remote::handleSetRemoteInject(httpd::ResponseWriter& w, httpd::Request& r, const Call&) {
  auto id = idCuaDuong(r);
  if (!id) return writeError(w, 400, "id không hợp lệ");
  if (!chanQuyenDoi(s_, *seams_.teams, w, r, *id, hdTiem)) return;
  if (!s_.core) return writeError(w, 503, "core store chưa sẵn sàng");
  if (auto c = s_.core->GetConversation(*id); !c.ok()) return writeCoreErr(w, c.error());
  auto raw = r.ReadAll(kRemoteBodyMax);
  if (!raw.ok()) return writeError(w, 400, "dữ liệu không hợp lệ");
  auto body = docThanSua(*raw);
  if (!body) return writeError(w, 400, "dữ liệu không hợp lệ");

  RemoteInjectConfig cur;
  if (auto g = getRemoteInjectConfig(*id); g.ok()) cur = *g;
  RemoteInjectConfig next = cur;
  next.enabled = body->enabled;
  if (body->collab) next.collab = normalizeCollab(*body->collab);
  if (body->pollSec != 0) next.pollSec = body->pollSec;
  if (body->nudgeMin != 0) next.nudgeAfterMin = body->nudgeMin;
  if (body->maxWaitMin != 0) next.maxWaitMin = body->maxWaitMin;
  normalizeRemoteInjectConfig(next);

  // A registration that fails leaves the change to go on; the next one
  // (a later change, a start or stop of the agent) brings the cloud up to date.
  if (auto reg = cloudRegisterRemoteRelay(*id, next.collab, int64_t{next.maxWaitMin} * 60, next.enabled); reg.ok()) {
    if (!TrimSpace(reg->token).empty()) next.relayToken = reg->token;
    if (reg->collab) next.collab = normalizeCollab(*reg->collab);
  }
  if (auto st = setRemoteInjectConfig(*id, next); !st.ok()) return writeError(w, 502, "không lưu được cấu hình");
  nlohmann::ordered_json out{{"ok", true}};
  const nlohmann::ordered_json meta = remoteInjectMeta(*id, next);
  for (const auto& [k, v] : meta.items()) out[k] = v;
  writeJSON(w, 200, out);
}

}  // namespace juv::server
