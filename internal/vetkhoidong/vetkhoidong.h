// A short, masked trace of how the program was started and of outside
// programs that failed to start: cli-start.log in the configuration folder.
// Best effort: every failure is silent.
#pragma once
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::vetkhoidong {

inline constexpr char kTenTep[] = "cli-start.log";
inline constexpr size_t kNguongCat = 49152;  // bytes after which the file is trimmed
inline constexpr size_t kGiuDong = 200;      // lines a trim keeps

// Path of the log; replaceable so tests can point it elsewhere.
extern std::function<Result<std::string>()> duongTep;

// Start line of this process, mode "cli" or "host".
void Ghi(const std::string& mode, const std::vector<std::string>& args);
// Line for a program that could not be found or started (the execx hook).
void GhiExec(const std::string& ten, const std::string& dir, const std::vector<std::string>& args,
             const std::string& err);
// Makes GhiExec the failure hook of execx.
void CaiHookExec();

std::string DungDong(std::time_t t, int pid, int ppid, const std::string& mode, const std::vector<std::string>& args);
std::string DungDongExec(std::time_t t, int pid, const std::string& ten, const std::string& dir,
                         const std::vector<std::string>& args, const std::string& err);
// Masks an argument list: message bodies become their size, secrets "***".
std::string CheArgs(const std::vector<std::string>& args);
// Masks one value.
std::string cheMot(const std::string& value);
// Keeps the newest kGiuDong lines of the file.
void catQuayVong(const std::string& path);

}  // namespace juv::vetkhoidong
