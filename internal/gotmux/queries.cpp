#include "internal/gotmux/queries.h"

namespace juv::gotmux {

namespace {

constexpr size_t kTailKeep = 7;  // one byte less than the longest request

enum class Answer { FocusOut, CursorPos, Ready, Attrs };
struct Query {
  std::string_view req;
  Answer ans;
};
// Tried in this order at every position.
constexpr Query kQueries[] = {
    {"\x1b[?1004h", Answer::FocusOut}, {"\x1b[6n", Answer::CursorPos}, {"\x1b[5n", Answer::Ready},
    {"\x1b[c", Answer::Attrs},         {"\x1b[0c", Answer::Attrs},
};

}  // namespace

std::string AnswerQueries(std::string_view data, std::string& tail, int row, int column) {
  std::string buf = tail;
  buf.append(data);
  const size_t oldTail = tail.size();
  std::string out;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\x1b') continue;
    for (const auto& q : kQueries) {
      size_t end = i + q.req.size();
      if (end > buf.size() || end <= oldTail) continue;
      if (std::string_view(buf).substr(i, q.req.size()) != q.req) continue;
      switch (q.ans) {
        case Answer::FocusOut:
          out += kFocusOut;
          break;
        case Answer::CursorPos:
          out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "R";
          break;
        case Answer::Ready:
          out += "\x1b[0n";
          break;
        case Answer::Attrs:
          out += "\x1b[?1;2c";
          break;
      }
    }
  }
  tail = buf.size() > kTailKeep ? buf.substr(buf.size() - kTailKeep) : buf;
  return out;
}

}  // namespace juv::gotmux
