// The session manager's failures that other subsystems tell apart, by kind
// (Is below), never by their text.
#pragma once
#include "internal/base/result.h"

namespace juv::agentspawn {

inline constexpr ErrorKind KindNotRunning{"not-running"};
inline constexpr ErrorKind KindAlreadyRunning{"already-running"};
inline constexpr ErrorKind KindConSong{"old-process-alive"};
inline constexpr ErrorKind KindKhongCoEmu{"no-emulator"};
inline constexpr ErrorKind KindLuiNhip{"backing-off"};

inline const Error ErrNotRunning{"agent chưa chạy", &KindNotRunning};
inline const Error ErrAlreadyRunning{"agent đang chạy", &KindAlreadyRunning};
inline const Error ErrConSong{"tiến trình cũ chưa thoát", &KindConSong};
inline const Error ErrKhongCoEmu{"phiên này không có màn hình ảo, không đọc được chữ", &KindKhongCoEmu};
// The kind of every back-off refusal ("tạm nghỉ %ds trước khi thử lại (...)").
inline const Error ErrLuiNhip{"tạm nghỉ ", &KindLuiNhip};

// True when e is of target's kind, whatever detail its text carries
// ("tiến trình cũ chưa thoát (pid 12)").
inline bool Is(const Error& e, const Error& target) { return target.code && e.code == target.code; }
inline bool Is(const Status& s, const Error& target) { return !s.ok() && Is(s.error(), target); }

}  // namespace juv::agentspawn
