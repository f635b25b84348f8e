// GET /api/conversations/{id}/screen and POST /api/conversations/{id}/keys:
// read a conversation's terminal as text lines and press named keys in it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/server/server.h"

namespace juv::server {

// An action of the leader and member rights check.
struct QuyenDoi {
  std::string ten;   // "tiem", "dung", …
  int muc = 0;
  bool dongKhiLoi = false;  // refuse when the job table cannot be read
};
// The leader and member rights check for an agent acting on another
// conversation than its own; it answers a refusal itself and returns false.
// Unset (no team supervision in this host): an agent may act only on its own
// conversation.
extern std::function<bool(Server& s, ResponseWriter& w, const Request& r, int64_t convID, const QuyenDoi& act)>
    chanQuyenDoi;

// The right that typing into a conversation needs (the same as injecting a prompt).
inline const QuyenDoi kQuyenTiem{"tiem", 3, false};

// Whether the caller may act on conversation id: the owner's UI, or an agent
// with its own conversation's key (another conversation through
// chanQuyenDoi). Answers the refusal itself.
bool choPhepTrenConv(Server& s, ResponseWriter& w, const Request& r, int64_t id, const QuyenDoi& act);

// Limits of the keys request.
inline constexpr std::chrono::milliseconds kPhimChoMacDinh{80};
inline constexpr std::chrono::milliseconds kPhimChoToiDa{2000};
inline constexpr size_t kPhimThanToiDa = 8 << 20;
inline constexpr int kManHinhLichSuToiDa = 2000;

void handleConvScreen(Server& s, ResponseWriter& w, Request& r);
void handleConvKeys(Server& s, ResponseWriter& w, Request& r);

}  // namespace juv::server
