// Per-(Origin, Host) log throttling: at most one line per pair per period,
// with the number of sightings in between, and a bounded table.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace juv::server {

class ThrottleLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Writer = std::function<void(const std::string&)>;

  // again: the suffix format for the count, e.g. " (đã thấy thêm {} lần)".
  ThrottleLog(std::chrono::seconds period, std::string again);

  // line(origin, host) builds the text for the pair shown (or "(khác)").
  void Note(const std::string& origin, const std::string& host,
            const std::function<std::string(const std::string&, const std::string&)>& line);

  void SetClock(Clock c);
  void SetWriter(Writer w);
  size_t Size() const;

  static constexpr size_t kMaxKeys = 256;
  ThrottleLog(const ThrottleLog&) = delete;
  ThrottleLog& operator=(const ThrottleLog&) = delete;

 private:
  struct Entry {
    std::chrono::system_clock::time_point last;
    long long count = 0;
  };
  std::chrono::seconds period_;
  std::string again_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
  Clock clock_;
  Writer writer_;
};

// A line per (Origin, Host) per hour for requests from a foreign host or
// page, and per five minutes for refused WebSocket Origins.
ThrottleLog hostOriginLogTable();
ThrottleLog wsRefusalLogTable();

}  // namespace juv::server
