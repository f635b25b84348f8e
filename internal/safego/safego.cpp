#include "internal/safego/safego.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "internal/config/config.h"
#include "internal/logx/log.h"

namespace juv::safego {

namespace {

constexpr int kMaxFrames = 256;

std::string CrashValue(const std::exception_ptr& crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "ngoại lệ không rõ kiểu";
  }
}

// RFC 3339 local time with seconds and the zone offset, "Z" for UTC.
std::string LocalRFC3339() {
  tzset();  // follow TZ changes made while running
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// "binary(_ZN3foo3barEv+0x1c) [0x...]" with the mangled name made readable.
std::string Demangled(const char* line) {
  std::string s = line;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

// Best effort: the crash is already on standard error when this fails.
void AppendPanicLog(const std::string& entry) {
  auto dir = config::Dir();
  if (!dir.ok()) return;
  const std::string logs = dir.value() + "/logs";
  if (mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST) return;
  int fd = open((logs + "/panic.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per entry keeps entries of concurrent crashes whole in append mode.
  ssize_t n = write(fd, entry.data(), entry.size());
  (void)n;
  close(fd);
}

}  // namespace

void Go(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] { Run(name, fn); }).detach();
}

void Run(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    Ghi(name, std::current_exception());
  }
}

void Ghi(const std::string& name, std::exception_ptr crash) {
  if (!crash) return;
  Ghi(name, CrashValue(crash));
}

void Ghi(const std::string& name, const std::string& crashValue) { GhiVoiStack(name, crashValue, StackSnapshot()); }

void GhiVoiStack(const std::string& name, const std::string& crashValue, std::string stack) {
  if (stack.size() > kStackMax) stack.resize(kStackMax);
  logx::Line(fmt::format("PANIC thu hồi tại {}: {}\n{}", name, crashValue, stack));
  AppendPanicLog(fmt::format("=== {} PANIC tại {}: {} ===\n{}\n\n", LocalRFC3339(), name, crashValue, stack));
}

std::string StackSnapshot() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n && out.size() < kStackMax; ++i) {
    out += symbols ? Demangled(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += '\n';
  }
  if (out.size() > kStackMax) out.resize(kStackMax);
  return out;
}

}  // namespace juv::safego
