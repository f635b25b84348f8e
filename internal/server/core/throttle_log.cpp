#include "internal/server/core/throttle_log.h"

#include <fmt/format.h>

#include "internal/logx/log.h"

namespace juv::server {

namespace {
const std::string kOverflowKey = std::string(1, '\0') + "khác";
}

ThrottleLog::ThrottleLog(std::chrono::seconds period, std::string again)
    : period_(period),
      again_(std::move(again)),
      clock_([] { return std::chrono::system_clock::now(); }),
      writer_([](const std::string& s) { logx::Line(s); }) {}

void ThrottleLog::SetClock(Clock c) {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ = std::move(c);
}

void ThrottleLog::SetWriter(Writer w) {
  std::lock_guard<std::mutex> lk(mu_);
  writer_ = std::move(w);
}

size_t ThrottleLog::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return table_.size();
}

void ThrottleLog::Note(const std::string& origin, const std::string& host,
                       const std::function<std::string(const std::string&, const std::string&)>& line) {
  std::string text;
  Writer writer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto now = clock_();
    std::string key = origin + "|" + host;
    std::string shownOrigin = origin, shownHost = host;
    if (!table_.count(key) && table_.size() >= kMaxKeys) {
      for (auto it = table_.begin(); it != table_.end();) {
        it = (now - it->second.last >= period_) ? table_.erase(it) : std::next(it);
      }
      if (table_.size() >= kMaxKeys) {
        key = kOverflowKey;
        shownOrigin = shownHost = "(khác)";
      }
    }
    auto it = table_.find(key);
    if (it == table_.end()) {
      table_.emplace(key, Entry{now, 0});
      text = line(shownOrigin, shownHost);
    } else if (now - it->second.last >= period_) {
      long long seen = it->second.count;
      it->second = Entry{now, 0};
      text = line(shownOrigin, shownHost);
      if (seen > 0) text += fmt::format(fmt::runtime(again_), seen);
    } else {
      ++it->second.count;
      return;
    }
    writer = writer_;
  }
  writer(text);
}

ThrottleLog hostOriginLogTable() { return ThrottleLog(std::chrono::hours(1), " (đã thấy thêm {} lần)"); }
ThrottleLog wsRefusalLogTable() { return ThrottleLog(std::chrono::minutes(5), " (đã chặn thêm {} lần)"); }

}  // namespace juv::server
