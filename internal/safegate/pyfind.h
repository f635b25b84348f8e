// Trusted Python discovery for the safe script runner: an interpreter the
// agent cannot have planted (never one in the chat's working folder, one in
// the home folder only with a warning), and the fixed environment scripts run
// in. Every rule takes the platform name (goos: "windows", "darwin", anything
// else is Linux), so the Windows rules stay pure functions testable here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::safegate {

inline constexpr const char* kCanhBaoHome =
    "python của máy nằm trong thư mục ghi được (HOME): ai sửa được python là chạy được mã";
inline constexpr const char* kCanhBaoPyLauncher =
    "đang dùng py.exe launcher (fallback) — có thể đọc cấu hình py.ini của người dùng; nên cài Python hệ thống";

struct PythonTimDuoc {
  std::string path;     // the real path, links resolved
  std::string canhBao;  // "" or one of the warnings above
};

Result<PythonTimDuoc> timPythonOS(std::string_view goos, const std::string& cwd, const std::string& home,
                                  std::vector<std::string> sysDirs, const std::string& searchPath);
// With this host's platform, home folder, system folders and PATH.
Result<PythonTimDuoc> TimPython(const std::string& cwd);

std::vector<std::string> dirsHeThong(std::string_view goos);
std::vector<std::string> dirsHomeWindows(const std::string& home);
std::vector<std::string> dirsPythonTrongGoc(const std::vector<std::string>& roots);
// Minor version of a Python 3 folder name; 0 unnumbered, -1 not Python 3.
int pyDirVersion(std::string_view dir);
std::vector<std::string> sortPyDirsDesc(std::vector<std::string> dirs);

// The complete environment of a script, "NAME=value" in order.
std::vector<std::string> envScript(std::string_view goos, const std::string& home, const std::string& tmp);
std::string pathScript(std::string_view goos);
std::string homeScript();
std::string langScript();
std::string winSystemRoot();

bool isAbsPath(std::string_view goos, std::string_view p);
std::vector<std::string> tachPathOS(std::string_view goos, std::string_view s);
bool trongThuMucOS(std::string_view goos, const std::string& root, const std::string& path);
bool trongThuMuc(const std::string& root, const std::string& path);
std::string normWinPath(std::string_view p);
bool laWindowsApps(std::string_view p);

}  // namespace juv::safegate
