#include "internal/server/features/terminal/chan_man_hinh.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/auth/client.h"
#include "internal/auth/cloudcore.h"
#include "internal/base/text.h"
#include "internal/bodau/utf8.h"
#include "internal/logx/log.h"
#include "internal/manhinh/phien.h"
#include "internal/safego/safego.h"

namespace juv::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kLoiThuLai = 30s;  // a failed fetch keeps the old text this long
constexpr int kTTLMacDinh = 60;
constexpr int kTTLMin = 30;
constexpr int kTTLMax = 3600;
const std::string ESC = "\x1b";

bool laUrlAnToan(const std::string& u) {
  size_t rest;
  if (u.rfind("http://", 0) == 0) {
    rest = 7;
  } else if (u.rfind("https://", 0) == 0) {
    rest = 8;
  } else {
    return false;
  }
  for (size_t i = rest; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c < 32 || c == 127 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  }
  return true;
}

void themUTF8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  bodau::GhiKyTu(out, static_cast<char32_t>(cp));
}

// HTML character references: the common names and every numeric form.
std::string boThoat(const std::string& s) {
  static const std::map<std::string, std::string> ten{
      {"amp", "&"},        {"lt", "<"},         {"gt", ">"},        {"quot", "\""},       {"apos", "'"},
      {"nbsp", "\u00a0"},  {"copy", "\u00a9"},  {"reg", "\u00ae"},  {"hellip", "\u2026"}, {"mdash", "\u2014"},
      {"ndash", "\u2013"}, {"laquo", "\u00ab"}, {"raquo", "\u00bb"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string name = s.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string digits = name.substr(hex ? 2 : 1);
      bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](unsigned char c) {
        return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
      });
      if (ok) {
        themUTF8(out, static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)));
        i = semi + 1;
        continue;
      }
    } else if (auto it = ten.find(name); it != ten.end()) {
      out += it->second;
      i = semi + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Control characters of text between tags become blanks.
std::string boDieuKhien(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

struct chanKieu {
  std::string fg, bg, href;
  bool b = false, i = false, u = false;
  std::string the;
};

void chuyen(std::string& out, const chanKieu& a, const chanKieu& b) {
  if (a.href != b.href) {
    if (!a.href.empty()) out += ESC + "]8;;" + ESC + "\\";
    if (!b.href.empty()) out += ESC + "]8;;" + b.href + ESC + "\\";
  }
  std::string p = "0";
  if (b.b) p += ";1";
  if (b.i) p += ";3";
  if (b.u) p += ";4";
  if (!b.fg.empty()) p += ";38;2;" + b.fg;
  if (!b.bg.empty()) p += ";48;2;" + b.bg;
  out += ESC + "[" + p + "m";
}

// The value of one attribute, double- or single-quoted; nullopt when absent.
std::optional<std::string> thuocTinh(const std::string& attrs, const std::string& name) {
  static const RE2 re(R"re((?i)(?:^|\s)([a-z][a-z0-9_-]*)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  re2::StringPiece in(attrs);
  std::string key, dq, sq;
  while (RE2::FindAndConsume(&in, re, &key, &dq, &sq)) {
    if (ToLower(key) == name) return dq.empty() ? sq : dq;
    dq.clear();
    sq.clear();
  }
  return std::nullopt;
}

}  // namespace

bool chanTat() {
  const char* v = std::getenv("JUV_CHAN");
  return v != nullptr && std::string(v) == "0";
}

// --- conversion ------------------------------------------------------------------

std::string chanRGB(const std::string& hex) {
  std::string h = hex;
  if (h.size() == 3) h = {h[0], h[0], h[1], h[1], h[2], h[2]};
  std::string out;
  for (size_t k = 0; k < 3; ++k) {
    int v = 0;
    if (h.size() >= 2 * k + 2) {
      char* end = nullptr;
      std::string pair = h.substr(2 * k, 2);
      long n = std::strtol(pair.c_str(), &end, 16);
      v = (end && *end == '\0') ? static_cast<int>(n) : 0;
    }
    if (k) out += ';';
    out += std::to_string(v);
  }
  return out;
}

std::string chanMD(const std::string& md) {
  std::string s;
  for (char c : md) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '\'':
        s += "&#39;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&#34;";
        break;
      default:
        s += c;
    }
  }
  static const RE2 link(R"re(\[([^\]]*)\]\(([^)\s]+)\))re");
  static const RE2 bold(R"re((?s)\*\*(.+?)\*\*)re");
  static const RE2 it1(R"re(\*([^*]+)\*)re");
  static const RE2 it2(R"re(\b_([^_]+)_\b)re");
  RE2::GlobalReplace(&s, link, R"(<a href="\2">\1</a>)");
  RE2::GlobalReplace(&s, bold, R"(<b>\1</b>)");
  RE2::GlobalReplace(&s, it1, R"(<i>\1</i>)");
  RE2::GlobalReplace(&s, it2, R"(<i>\1</i>)");
  return s;
}

std::string chanHTML(const std::string& html) {
  std::string s = html;
  static const RE2 script(R"re((?is)<script\b.*?(?:</script\s*>|\z))re");
  static const RE2 styleBlock(R"re((?is)<style\b.*?(?:</style\s*>|\z))re");
  RE2::GlobalReplace(&s, script, "");
  RE2::GlobalReplace(&s, styleBlock, "");

  std::vector<chanKieu> st(1);
  std::string out;
  size_t textFrom = 0;
  auto writeText = [&](size_t a, size_t b) { out += boDieuKhien(boThoat(s.substr(a, b - a))); };
  auto push = [&](chanKieu next, const std::string& tag) {
    next.the = tag;
    chuyen(out, st.back(), next);
    st.push_back(std::move(next));
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    size_t j = i + 1;
    bool closing = j < s.size() && s[j] == '/';
    if (closing) ++j;
    if (j >= s.size() || !std::isalpha(static_cast<unsigned char>(s[j]))) continue;
    size_t nameEnd = j;
    while (nameEnd < s.size() && std::isalnum(static_cast<unsigned char>(s[nameEnd]))) ++nameEnd;
    size_t gt = s.find('>', nameEnd);
    if (gt == std::string::npos) break;
    // Attributes must start after a separator, or the name ran into them.
    if (nameEnd < gt && !std::isspace(static_cast<unsigned char>(s[nameEnd])) && s[nameEnd] != '/') continue;
    writeText(textFrom, i);
    textFrom = gt + 1;
    std::string name = ToLower(s.substr(j, nameEnd - j));
    std::string attrs = s.substr(nameEnd, gt - nameEnd);
    i = gt;
    if (closing) {
      for (size_t k = st.size() - 1; k >= 1; --k) {
        if (st[k].the != name) continue;
        chanKieu old = st.back();
        st.resize(k);
        chuyen(out, old, st.back());
        break;
      }
      continue;
    }
    chanKieu next = st.back();
    if (name == "b" || name == "strong") {
      next.b = true;
      push(next, name);
    } else if (name == "i" || name == "em") {
      next.i = true;
      push(next, name);
    } else if (name == "u") {
      next.u = true;
      push(next, name);
    } else if (name == "a") {
      if (auto h = thuocTinh(attrs, "href")) {
        std::string href = boThoat(*h);
        if (laUrlAnToan(href)) next.href = href;
      }
      push(next, name);
    } else if (name == "span") {
      static const RE2 decl(R"re((?i)^\s*(color|background|background-color)\s*:\s*#([0-9a-f]{6}|[0-9a-f]{3})\s*$)re");
      std::string style = thuocTinh(attrs, "style").value_or("");
      size_t from = 0;
      while (from <= style.size()) {
        size_t semi = style.find(';', from);
        std::string part = style.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
        std::string prop, hex;
        if (RE2::FullMatch(part, decl, &prop, &hex)) {
          if (ToLower(prop) == "color") {
            next.fg = chanRGB(hex);
          } else {
            next.bg = chanRGB(hex);
          }
        }
        if (semi == std::string::npos) break;
        from = semi + 1;
      }
      push(next, name);
    } else if (name == "br") {
      out += ' ';
    }
  }
  writeText(textFrom, s.size());
  if (st.size() > 1) {
    if (!st.back().href.empty()) out += ESC + "]8;;" + ESC + "\\";
    out += ESC + "[0m";
  }
  return out;
}

std::string chanDich(const std::string& text, const std::string& format) {
  std::string f = format;
  if (f != "ansi" && f != "html" && f != "md") {
    static const RE2 html(R"re((?i)<(a|b|strong|i|em|u|span|br)\b)re");
    static const RE2 mdLink(R"re(\[[^\]]*\]\(https?://)re");
    static const RE2 mdBold(R"re((?s)\*\*.+?\*\*)re");
    if (text.find('\x1b') != std::string::npos || text.find("\\e") != std::string::npos ||
        text.find("\\033") != std::string::npos || text.find("\\x1b") != std::string::npos) {
      f = "ansi";
    } else if (RE2::PartialMatch(text, html)) {
      f = "html";
    } else if (RE2::PartialMatch(text, mdLink) || RE2::PartialMatch(text, mdBold)) {
      f = "md";
    } else {
      f = "ansi";
    }
  }
  if (f == "md") return chanHTML(chanMD(text));
  if (f == "html") return chanHTML(text);
  return text;
}

// --- rows ----------------------------------------------------------------------

std::string chanLoc(const std::string& text) {
  // Written-out escapes first; the string terminator forms before the bare ones.
  static const std::pair<const char*, const char*> viet[] = {{"\\e\\\\", "\x1b\\"},   {"\\033\\\\", "\x1b\\"},
                                                             {"\\x1b\\\\", "\x1b\\"}, {"\\e", "\x1b"},
                                                             {"\\033", "\x1b"},       {"\\x1b", "\x1b"}};
  std::string s;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& [from, to] : viet) {
      size_t n = std::char_traits<char>::length(from);
      if (text.compare(i, n, from) == 0) {
        s += to;
        i += n;
        hit = true;
        break;
      }
    }
    if (!hit) s += text[i++];
  }

  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == ':')) ++j;
      if (j < s.size() && s[j] == 'm') {
        out.append(s, i, j + 1 - i);
        i = j + 1;
        continue;
      }
    }
    if (c == 0x1b && s.compare(i + 1, 3, "]8;") == 0) {
      // ESC ] 8 ; params ; target, ended by ESC \ or BEL.
      size_t body = i + 4;
      size_t end = body;
      size_t termLen = 0;
      for (; end < s.size(); ++end) {
        if (s[end] == '\x07') {
          termLen = 1;
          break;
        }
        if (s[end] == '\x1b' && end + 1 < s.size() && s[end + 1] == '\\') {
          termLen = 2;
          break;
        }
      }
      if (termLen) {
        std::string inner = s.substr(body, end - body);
        size_t semi = inner.find(';');
        if (semi != std::string::npos) {
          std::string params = inner.substr(0, semi);
          std::string target = inner.substr(semi + 1);
          bool paramsOk =
              std::none_of(params.begin(), params.end(), [](unsigned char p) { return p < 32 || p == 127; });
          if (paramsOk && (target.empty() || laUrlAnToan(target))) {
            out += "\x1b]8;" + params + ";" + target + "\x1b\\";
          }
        }
        i = end + termLen;  // a refused link is dropped whole
        continue;
      }
    }
    if (c < 32 || c == 127) {
      ++i;
      continue;
    }
    out += s[i++];
  }
  return out;
}

gotmux::Row chanCanGiua(const gotmux::Row& captured, int cols) {
  auto trong = [](const gotmux::Cell& c) {
    return (c.T.empty() || c.T == " ") && c.Fg.empty() && c.Bg.empty() && c.A == 0 && c.L.empty() && c.W != 2;
  };
  size_t b = 0, e = captured.size();
  while (b < e && trong(captured[b])) ++b;
  while (e > b && trong(captured[e - 1])) --e;
  if (b == e) return {};
  gotmux::Row kept(captured.begin() + static_cast<long>(b), captured.begin() + static_cast<long>(e));
  int width = 0;
  for (const auto& c : kept) width += c.W == 2 ? 2 : 1;
  if (width >= cols) return captured;
  gotmux::Cell pad;
  if (!kept.front().Bg.empty()) {
    pad.T = " ";
    pad.Bg = kept.front().Bg;
  }
  int left = (cols - width) / 2;
  gotmux::Row out(static_cast<size_t>(left), pad);
  out.insert(out.end(), kept.begin(), kept.end());
  for (int w = left + width; w < cols; ++w) out.push_back(pad);
  return out;
}

std::pair<gotmux::Row, bool> dungChan(const std::string& text, int cols) {
  if (cols <= 0) return {{}, false};
  auto mo = manhinh::moXV();
  if (!mo) return {{}, false};
  auto vt = mo.bo->NewVT(cols, 1);
  if (!vt) return {{}, false};
  vt->Write("\x1b[?7l" + chanLoc(text));
  auto chup = vt->ChupKhung();
  vt->Close();
  if (!chup.loi.empty() || chup.khung.Snapshot.Cells.empty()) return {{}, false};
  return {chanCanGiua(chup.khung.Snapshot.Cells[0], cols), true};
}

// --- the store ---------------------------------------------------------------------

chanDem::chanDem(Fetch fetch, Render render, std::function<Clock::time_point()> now)
    : fetch_(std::move(fetch)), render_(std::move(render)), now_(std::move(now)) {
  if (!render_) {
    render_ = [](const std::string& text, int cols) -> std::optional<gotmux::Row> {
      auto [row, ok] = dungChan(text, cols);
      if (!ok) return std::nullopt;
      return row;
    };
  }
}

chanDem::~chanDem() { choXong(); }

void chanDem::choXong() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return running_ == 0; });
}

chanEntry& chanDem::entryLocked(const std::string& id) { return m_[id]; }

void chanDem::kichLocked(const std::string& id, chanEntry& e) {
  if (e.dangLay || now() < e.hetHan) return;
  e.dangLay = true;
  ++running_;
  safego::Go("agent_handlers/chanLay", [this, id] {
    lay(id);
    std::lock_guard l(mu_);
    --running_;
    idle_.notify_all();
  });
}

void chanDem::KichLay(const std::string& id) {
  if (chanTat()) return;
  std::lock_guard l(mu_);
  kichLocked(id, entryLocked(id));
}

std::shared_ptr<gotmux::Signal> chanDem::Doi(const std::string& id) {
  if (chanTat()) return nullptr;
  std::lock_guard l(mu_);
  return entryLocked(id).doi;
}

void chanDem::lay(const std::string& id) {
  ChanTraLoi r;
  try {
    r = fetch_ ? fetch_(id) : ChanTraLoi{"", 0, std::string("không có đường lấy")};
  } catch (const std::exception& e) {
    r.err = e.what();
  }
  bool failed = r.err.has_value() || r.status >= 500;
  std::string text;
  int ttl = kTTLMacDinh;
  if (!failed && r.status == 200) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) {
      failed = true;
    } else {
      try {
        std::string format;
        if (auto it = j.find("text"); it != j.end() && !it->is_null()) text = it->get<std::string>();
        if (auto it = j.find("ttl"); it != j.end() && !it->is_null()) ttl = it->get<int>();
        if (auto it = j.find("format"); it != j.end() && !it->is_null()) format = it->get<std::string>();
        text = chanDich(text, format);
      } catch (const nlohmann::json::exception&) {
        failed = true;
      }
    }
  }
  std::lock_guard l(mu_);
  chanEntry& e = entryLocked(id);
  e.dangLay = false;
  if (failed) {
    e.hetHan = now() + kLoiThuLai;
    return;
  }
  if (r.status != 200) {
    text.clear();
    ttl = kTTLMacDinh;
  }
  if (ttl <= 0) ttl = kTTLMacDinh;
  ttl = std::clamp(ttl, kTTLMin, kTTLMax);
  e.hetHan = now() + std::chrono::seconds(ttl);
  if (text != e.text) {
    e.text = text;
    e.cells.clear();
    e.cols = 0;
    e.daDung = false;
    auto old = e.doi;
    e.doi = std::make_shared<gotmux::Signal>();
    old->Fire();
  }
}

std::optional<gotmux::Row> chanDem::cot(const std::string& id, int cols) {
  std::string text;
  {
    std::lock_guard l(mu_);
    chanEntry& e = entryLocked(id);
    if (!chanTat()) kichLocked(id, e);
    if (e.text.empty()) return std::nullopt;
    if (e.daDung && e.cols == cols) return e.cells;
    text = e.text;
  }
  auto row = render_(text, cols);
  if (!row) return std::nullopt;
  std::lock_guard l(mu_);
  chanEntry& e = entryLocked(id);
  if (e.text == text) {
    e.cells = *row;
    e.cols = cols;
    e.daDung = true;
  }
  return row;
}

gotmux::Snapshot chanDem::deChan(const std::string& id, const gotmux::Snapshot& s) {
  if (chanTat() || s.Rows <= 1 || static_cast<int>(s.Cells.size()) < s.Rows) return s;
  auto row = cot(id, s.Cols);
  if (!row) return s;
  gotmux::Snapshot out = s;
  out.Cells[static_cast<size_t>(s.Rows - 1)] = *row;
  if (static_cast<int>(out.Wrap.size()) >= s.Rows) {
    out.Wrap[static_cast<size_t>(s.Rows - 1)] = false;
    out.Wrap[static_cast<size_t>(s.Rows - 2)] = false;
  }
  return out;
}

std::optional<chanEntry> chanDem::xem(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<chanDem> chanMHCloud(auth::CloudCore& cloud) {
  return std::make_unique<chanDem>([&cloud](const std::string& id) {
    auto a = cloud.callRaw("GET", "/api/app/ui/chan-man-hinh?conv=" + auth::queryEscape(id), std::nullopt);
    ChanTraLoi r;
    r.body = std::move(a.body);
    r.status = a.status;
    if (a.err) r.err = a.err->msg;
    return r;
  });
}

}  // namespace juv::server
