// Just enough TOML to append a table safely: a structural reader that tells
// whether the document is well formed and which key paths it defines, and
// the quoting of a text as a basic string.
#include "internal/juvagent/toml.h"

#include <fmt/format.h>

namespace juv::juvagent {

namespace {

bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool isBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A control character TOML allows nowhere outside line ends (tab is allowed).
bool badControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  bool document(std::vector<TomlPath>* paths) {
    paths_ = paths;
    for (;;) {
      skipBlank();
      if (eof()) return true;
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        continue;
      }
      if (c == '\r') {
        if (!newline()) return false;
        continue;
      }
      if (c == '#') {
        if (!comment()) return false;
        continue;
      }
      if (c == '[') {
        bool array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        skipBlank();
        std::vector<std::string> key;
        if (!this->key(key)) return false;
        skipBlank();
        if (!take(']') || (array && !take(']'))) return false;
        table_ = key;
        record(key, false);
        if (!endOfLine()) return false;
        continue;
      }
      std::vector<std::string> key;
      if (!keyValue(key)) return false;
      std::vector<std::string> full = table_;
      full.insert(full.end(), key.begin(), key.end());
      record(full, true);
      if (!endOfLine()) return false;
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  bool take(char c) {
    if (eof() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at(std::string_view w) const { return s_.compare(i_, w.size(), w) == 0; }
  void skipBlank() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool newline() {
    if (take('\n')) return true;
    return take('\r') && take('\n');
  }
  bool comment() {
    ++i_;  // '#'
    while (!eof() && s_[i_] != '\n' && s_[i_] != '\r') {
      if (badControl(static_cast<unsigned char>(s_[i_]))) return false;
      ++i_;
    }
    return true;
  }
  bool endOfLine() {
    skipBlank();
    if (!eof() && s_[i_] == '#' && !comment()) return false;
    return eof() || newline();
  }
  // Blanks, line ends and comments between array elements.
  bool skipArrayFill() {
    for (;;) {
      skipBlank();
      if (eof()) return true;
      char c = s_[i_];
      if (c == '\n' || c == '\r') {
        if (!newline()) return false;
      } else if (c == '#') {
        if (!comment()) return false;
      } else {
        return true;
      }
    }
  }
  void record(const std::vector<std::string>& path, bool value) {
    if (paths_) paths_->push_back({path, value});
  }

  bool keyValue(std::vector<std::string>& key) {
    if (!this->key(key)) return false;
    skipBlank();
    if (!take('=')) return false;
    skipBlank();
    return value(0);
  }

  bool key(std::vector<std::string>& out) {
    for (;;) {
      std::string part;
      if (!simpleKey(part)) return false;
      out.push_back(std::move(part));
      skipBlank();
      if (!take('.')) return true;
      skipBlank();
    }
  }

  bool simpleKey(std::string& out) {
    if (eof()) return false;
    if (s_[i_] == '"') return basicString(&out);
    if (s_[i_] == '\'') return literalString(&out);
    size_t b = i_;
    while (!eof() && isBare(s_[i_])) ++i_;
    out = s_.substr(b, i_ - b);
    return i_ > b;
  }

  bool escape(std::string* out) {
    ++i_;  // '\'
    if (eof()) return false;
    char e = s_[i_++];
    switch (e) {
      case 'b':
        if (out) *out += '\b';
        return true;
      case 't':
        if (out) *out += '\t';
        return true;
      case 'n':
        if (out) *out += '\n';
        return true;
      case 'f':
        if (out) *out += '\f';
        return true;
      case 'r':
        if (out) *out += '\r';
        return true;
      case 'e':
        if (out) *out += '\x1b';
        return true;
      case '"':
        if (out) *out += '"';
        return true;
      case '\\':
        if (out) *out += '\\';
        return true;
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i_ + n > s_.size()) return false;
        uint32_t cp = 0;
        for (size_t k = 0; k < n; ++k) {
          char h = s_[i_ + k];
          if (!isHex(h)) return false;
          cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        i_ += n;
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (out) appendUTF8(*out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  bool basicString(std::string* out) {
    ++i_;  // '"'
    while (!eof()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c == '\n' || c == '\r' || badControl(static_cast<unsigned char>(c))) return false;
      if (out) *out += c;
      ++i_;
    }
    return false;
  }

  bool literalString(std::string* out) {
    ++i_;  // '\''
    while (!eof()) {
      char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return true;
      }
      if (c == '\n' || c == '\r' || badControl(static_cast<unsigned char>(c))) return false;
      if (out) *out += c;
      ++i_;
    }
    return false;
  }

  // """…""" or '''…''': up to two extra quote characters may close it.
  bool multiline(char q) {
    i_ += 3;
    while (!eof()) {
      char c = s_[i_];
      if (c == q && i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q) {
        i_ += 3;
        for (int extra = 0; extra < 2 && !eof() && s_[i_] == q; ++extra) ++i_;
        return true;
      }
      if (q == '"' && c == '\\') {
        // A backslash at a line end trims the following white space.
        size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j < s_.size() && (s_[j] == '\n' || s_[j] == '\r')) {
          i_ = j;
          continue;
        }
        if (!escape(nullptr)) return false;
        continue;
      }
      if (c == '\r') {
        if (!newline()) return false;
        continue;
      }
      if (c != '\n' && badControl(static_cast<unsigned char>(c))) return false;
      ++i_;
    }
    return false;
  }

  bool scalar() {
    size_t b = i_;
    auto word = [&] {
      while (!eof() && (isBare(s_[i_]) || s_[i_] == '+' || s_[i_] == '.' || s_[i_] == ':')) ++i_;
    };
    word();
    // A date and a time may be separated by one blank.
    if (i_ - b == 10 && s_[b + 4] == '-' && s_[b + 7] == '-' && i_ + 1 < s_.size() && s_[i_] == ' ' &&
        s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      ++i_;
      word();
    }
    if (i_ == b) return false;
    std::string_view t(s_.data() + b, i_ - b);
    if (t == "true" || t == "false" || t == "inf" || t == "+inf" || t == "-inf" || t == "nan" || t == "+nan" ||
        t == "-nan") {
      return true;
    }
    char f = t[0] == '+' || t[0] == '-' ? (t.size() > 1 ? t[1] : 0) : t[0];
    return f >= '0' && f <= '9';
  }

  bool value(int depth) {
    if (eof() || depth > 64) return false;
    char c = s_[i_];
    if (c == '"') return at("\"\"\"") ? multiline('"') : basicString(nullptr);
    if (c == '\'') return at("'''") ? multiline('\'') : literalString(nullptr);
    if (c == '[') {
      ++i_;
      for (;;) {
        if (!skipArrayFill()) return false;
        if (take(']')) return true;
        if (!value(depth + 1)) return false;
        if (!skipArrayFill()) return false;
        if (take(',')) continue;
        return take(']');
      }
    }
    if (c == '{') {
      ++i_;
      skipBlank();
      if (take('}')) return true;
      for (;;) {
        skipBlank();
        std::vector<std::string> k;
        if (!this->key(k)) return false;
        skipBlank();
        if (!take('=')) return false;
        skipBlank();
        if (!value(depth + 1)) return false;
        skipBlank();
        if (take(',')) continue;
        return take('}');
      }
    }
    return scalar();
  }

  const std::string& s_;
  size_t i_ = 0;
  std::vector<std::string> table_;
  std::vector<TomlPath>* paths_ = nullptr;
};

}  // namespace

Result<std::string> tomlQuote(const std::string& s) {
  if (!validUTF8(s)) return Err("chuỗi không phải UTF-8 hợp lệ");
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

bool tomlDocHopLe(const std::string& text, std::vector<TomlPath>* paths) {
  if (!validUTF8(text)) return false;
  Reader r(text);
  return r.document(paths);
}

bool tomlDefines(const std::vector<TomlPath>& paths, const std::vector<std::string>& want) {
  for (const auto& p : paths) {
    bool wantIsPrefix = p.keys.size() >= want.size() && std::equal(want.begin(), want.end(), p.keys.begin());
    bool valueAbove = p.value && p.keys.size() < want.size() && std::equal(p.keys.begin(), p.keys.end(), want.begin());
    if (wantIsPrefix || valueAbove) return true;
  }
  return false;
}

}  // namespace juv::juvagent
