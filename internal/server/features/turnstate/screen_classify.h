// What an agent program's screen says about its turn: busy (with the line
// that shows the work, the marker), idle (its prompt or a question dialog) or
// unrecognised. Pure functions of the screen text, one per program.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::server {

enum class ManTrangThai : int { La = 0, Chay = 1, Ranh = 2 };
// "la", "chay", "ranh".
const char* tenTrangThai(ManTrangThai t);

struct ManPhanLoai {
  ManTrangThai loai = ManTrangThai::La;
  std::string marker;  // the busy line; empty unless busy
  bool operator==(const ManPhanLoai&) const = default;
};

// Up to n trimmed lines above index, nearest first, skipping blank ones.
std::vector<std::string> dongTrenViTri(const std::vector<std::string>& lines, int index, int n);

ManPhanLoai claudeTrangThai(std::string_view screen);
ManTrangThai claudeHopThoai(const std::vector<std::string>& lines);
ManPhanLoai codexTrangThai(std::string_view screen, int rows);
ManPhanLoai cursorTrangThai(std::string_view screen);
ManPhanLoai antigravityTrangThai(std::string_view screen);
ManPhanLoai commandcodeTrangThai(std::string_view screen);

// By the agent id (trimmed, lower-cased); any other agent is unrecognised.
ManPhanLoai manHinhPhanLoaiTho(std::string_view agentID, std::string_view screen, int rows);
// The same, but busy without a marker counts as unrecognised.
ManPhanLoai manHinhPhanLoai(std::string_view agentID, std::string_view screen, int rows);

}  // namespace juv::server
