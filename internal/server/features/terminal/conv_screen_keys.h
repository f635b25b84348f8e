// GET /api/conversations/{id}/screen and POST /api/conversations/{id}/keys:
// read a conversation's terminal as text lines and press named keys in it
// (methods of Terminal); the right they need and their limits.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace juv::server {

// An action of the leader and member rights check (named apart from the
// conversations' own gate, whose record differs).
struct QuyenTrenConv {
  std::string ten;  // "tiem", "dung", …
  int muc = 0;
  bool dongKhiLoi = false;  // refuse when the job table cannot be read
};
// The right that typing into a conversation needs (the same as injecting a prompt).
inline const QuyenTrenConv kQuyenTiem{"tiem", 3, false};

// Limits of the keys request.
inline constexpr std::chrono::milliseconds kPhimChoMacDinh{80};
inline constexpr std::chrono::milliseconds kPhimChoToiDa{2000};
inline constexpr size_t kPhimThanToiDa = 8 << 20;
inline constexpr int kManHinhLichSuToiDa = 2000;

}  // namespace juv::server
