#include "internal/gotmux/packet.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace juv::gotmux {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

void Key(std::string& out, bool& first, const char* k) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += k;
  out += "\":";
}

void AppendCell(std::string& out, const Cell& c) {
  out += '{';
  bool first = true;
  if (!c.T.empty()) {
    Key(out, first, "t");
    AppendJSONString(out, c.T);
  }
  if (c.W != 0) {
    Key(out, first, "w");
    AppendInt(out, c.W);
  }
  if (!c.Fg.empty()) {
    Key(out, first, "fg");
    AppendJSONString(out, c.Fg);
  }
  if (!c.Bg.empty()) {
    Key(out, first, "bg");
    AppendJSONString(out, c.Bg);
  }
  if (c.A != 0) {
    Key(out, first, "a");
    AppendInt(out, c.A);
  }
  if (!c.L.empty()) {
    Key(out, first, "l");
    AppendJSONString(out, c.L);
  }
  if (c.R != 0) {
    Key(out, first, "r");
    AppendInt(out, c.R);
  }
  out += '}';
}

void AppendRow(std::string& out, const Row& r) {
  out += '[';
  for (size_t i = 0; i < r.size(); ++i) {
    if (i) out += ',';
    AppendCell(out, r[i]);
  }
  out += ']';
}

void AppendLines(std::string& out, const Lines& ls) {
  out += '[';
  for (size_t i = 0; i < ls.size(); ++i) {
    if (i) out += ',';
    AppendRow(out, ls[i]);
  }
  out += ']';
}

// Degradation steps in the order they are tried.
const char* const kSteps[] = {"l", "mau", "chi_chu"};

void Degrade(Lines& lines, std::string_view step) {
  for (auto& row : lines) {
    for (auto& c : row) {
      c.L.clear();
      if (step == "l") continue;
      c.Fg.clear();
      c.Bg.clear();
      if (step == "mau") continue;
      c.A = 0;
    }
  }
}

std::string NextStep(const std::string& bac) {
  if (bac.empty()) return kSteps[0];
  if (bac == kSteps[0]) return kSteps[1];
  if (bac == kSteps[1]) return kSteps[2];
  return "";
}

std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// 0 for a missing key, another type, or a number beyond 64 bits (converting
// that would be undefined).
int64_t Int(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d) : 0;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return 0;
  return it->get<int64_t>();
}

}  // namespace

void AppendBools(std::string& out, const std::vector<bool>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i] ? "true" : "false";
  }
  out += ']';
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string ToJSON(const Cell& c) {
  std::string out;
  AppendCell(out, c);
  return out;
}

std::string ToJSON(const Row& r) {
  std::string out;
  AppendRow(out, r);
  return out;
}

std::string ToJSON(const Snapshot& s) {
  std::string out = "{\"proto\":";
  AppendInt(out, s.Proto);
  out += ",\"seq\":" + std::to_string(s.Seq);
  out += ",\"cols\":" + std::to_string(s.Cols);
  out += ",\"rows\":" + std::to_string(s.Rows);
  out += ",\"cx\":" + std::to_string(s.CX);
  out += ",\"cy\":" + std::to_string(s.CY);
  if (s.Hidden) out += ",\"hidden\":true";
  if (s.Alt) out += ",\"alt\":true";
  out += ",\"hist\":" + std::to_string(s.Hist);
  out += ",\"hbase\":" + std::to_string(s.HBase);
  if (s.Dead) out += ",\"dead\":true";
  if (s.Degraded) out += ",\"degraded\":true";
  out += ",\"cells\":";
  AppendLines(out, s.Cells);
  if (!s.Wrap.empty()) {
    out += ",\"wrap\":";
    AppendBools(out, s.Wrap);
  }
  if (s.Osc8Ok) out += ",\"osc8_ok\":true";
  out += '}';
  return out;
}

std::string ToJSON(const HistoryChunk& h) {
  std::string out = "{\"proto\":";
  AppendInt(out, h.Proto);
  out += ",\"seq\":" + std::to_string(h.Seq);
  out += ",\"cols\":" + std::to_string(h.Cols);
  out += ",\"from\":" + std::to_string(h.From);
  out += ",\"total\":" + std::to_string(h.Total);
  out += ",\"hbase\":" + std::to_string(h.HBase);
  if (h.Degraded) out += ",\"degraded\":true";
  out += ",\"lines\":";
  AppendLines(out, h.Lines);
  if (!h.Wrap.empty()) {
    out += ",\"wrap\":";
    AppendBools(out, h.Wrap);
  }
  out += '}';
  return out;
}

Cell CellFromJSON(const nlohmann::json& j) {
  Cell c;
  if (!j.is_object()) return c;
  c.T = Str(j, "t");
  c.W = static_cast<uint8_t>(Int(j, "w"));
  c.Fg = Str(j, "fg");
  c.Bg = Str(j, "bg");
  c.A = static_cast<uint16_t>(Int(j, "a"));
  c.L = Str(j, "l");
  c.R = static_cast<int>(Int(j, "r"));
  return c;
}

Row RowFromJSON(const nlohmann::json& j) {
  Row r;
  if (!j.is_array()) return r;
  r.reserve(j.size());
  for (const auto& c : j) r.push_back(CellFromJSON(c));
  return r;
}

Lines LinesFromJSON(const nlohmann::json& j) {
  Lines ls;
  if (!j.is_array()) return ls;
  ls.reserve(j.size());
  for (const auto& r : j) ls.push_back(RowFromJSON(r));
  return ls;
}

std::string RowText(const Row& row) {
  std::string s;
  for (const auto& c : row) s += c.T.empty() ? std::string(" ") : c.T;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Row PackRow(const Row& row) {
  Row out;
  out.reserve(row.size());
  for (const auto& c : row) {
    if (!out.empty()) {
      Cell& last = out.back();
      if (last.W != 2 && c.W != 2 && last.Fg == c.Fg && last.Bg == c.Bg && last.A == c.A && last.L == c.L) {
        if (last.R == 0) {
          last.R = 1;
          if (last.T.empty()) last.T = " ";
        }
        last.T += c.T.empty() ? std::string(" ") : c.T;
        last.R += 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

Row TrimRow(const Row& row) {
  size_t n = row.size();
  while (n > 0 && row[n - 1].Blank()) --n;
  return Row(row.begin(), row.begin() + static_cast<long>(n));
}

Snapshot Snapshot::Trimmed() const {
  Snapshot s = *this;
  for (size_t y = 0; y < s.Cells.size(); ++y) {
    Row t = TrimRow(Cells[y]);
    s.Cells[y] = static_cast<int>(y) == CY ? std::move(t) : PackRow(t);
  }
  return s;
}

HistoryChunk HistoryChunk::Trimmed() const {
  HistoryChunk h = *this;
  for (auto& row : h.Lines) row = PackRow(TrimRow(row));
  return h;
}

FitCellsResult FitSnapshotJSON(const Snapshot& in, long maxBytes) {
  size_t limit = maxBytes > 0 ? static_cast<size_t>(maxBytes) : MaxCellsPacketBytes;
  FitCellsResult r{in, "", ""};
  r.Snap.Osc8Ok = true;
  for (;;) {
    r.Packet = ToJSON(r.Snap);
    if (r.Packet.size() <= limit) return r;
    std::string next = NextStep(r.Bac);
    if (next.empty()) return r;  // over the limit even as text only
    r.Bac = next;
    Degrade(r.Snap.Cells, r.Bac);
    r.Snap.Degraded = true;
  }
}

FitHistoryResult FitHistoryJSON(const HistoryChunk& in, long maxBytes) {
  size_t limit = maxBytes > 0 ? static_cast<size_t>(maxBytes) : MaxCellsPacketBytes;
  FitHistoryResult r;
  r.Chunk = in;
  r.NXin = static_cast<int>(in.Lines.size());
  auto done = [&] {
    r.NGui = static_cast<int>(r.Chunk.Lines.size());
    r.Lowered = r.NGui < r.NXin;
    return r;
  };
  for (;;) {
    r.Packet = ToJSON(r.Chunk);
    if (r.Packet.size() <= limit) return done();
    size_t n = r.Chunk.Lines.size();
    if (n > 1) {
      // Keep the oldest half so From stays right.
      size_t keep = n / 2;
      r.Chunk.Lines.resize(keep);
      if (r.Chunk.Wrap.size() > keep) r.Chunk.Wrap.resize(keep);
      continue;
    }
    if (n == 0) return done();
    std::string next = NextStep(r.Bac);
    if (next.empty()) return done();
    r.Bac = next;
    Degrade(r.Chunk.Lines, r.Bac);
    r.Chunk.Degraded = true;
  }
}

std::pair<int, int> RangeBounds(int64_t from, int n, int count) {
  if (from < 0) {
    if (n >= 0) {
      int64_t left = static_cast<int64_t>(n) + from;
      if (left <= 0) return {0, 0};
      n = static_cast<int>(left);
    }
    from = 0;
  }
  int start = from > count ? count : static_cast<int>(from);
  int end = n < 0 ? count : static_cast<int>(std::min<int64_t>(count, int64_t{start} + n));
  return {start, end};
}

}  // namespace juv::gotmux
