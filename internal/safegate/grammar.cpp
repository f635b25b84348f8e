// The safemod command grammar: character rule, the two tokenizers, the verbs
// and the mem sub-grammar.
#include "internal/safegate/grammar.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include "internal/safegate/unicode.h"

namespace juv::safegate {

namespace {

constexpr std::string_view kCamLenh = "\\$;|&<>(){}[]*?~!#^%`";
constexpr std::string_view kDauLenh = " -_.,:/=@+";

bool asciiChuSo(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool chiChuSo(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool batDauGach(std::string_view w) { return !w.empty() && w[0] == '-'; }

Status tongDoiSo(const std::vector<std::string>& words, size_t from) {
  size_t tong = 0;
  for (size_t i = from; i < words.size(); ++i) tong += words[i].size() + 1;
  if (tong > kMaxTongDoiSo) return Err(fmt::format("tổng đối số quá {} byte", kMaxTongDoiSo));
  return {};
}

}  // namespace

const std::vector<DongTool>& bangTool() {
  static const std::vector<DongTool> bang = {
      {"claude", "Bash", "exec"},
      {"codex", "Bash", "exec"},
      {"cursor", "beforeShellExecution", "exec"},
      {"cursor", "Shell", "exec"},
      {"antigravity", "run_command", "exec"},
      {"keppox", "agent.exec", "exec"},
  };
  return bang;
}

bool agentHopLe(std::string_view agent) {
  const auto& b = bangTool();
  return std::any_of(b.begin(), b.end(), [&](const DongTool& d) { return d.agent == agent; });
}

std::vector<std::string> TenCacTool(std::string_view agent) {
  std::vector<std::string> out;
  for (const auto& d : bangTool()) {
    if (d.agent == agent && d.kind == "exec") out.emplace_back(d.tool);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status kiemKyTuLenh(std::string_view s, bool choNhay) {
  bool base = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return Err(fmt::format("byte điều khiển 0x{:02x} bị cấm", c));
    if (c < 0x80) {
      if (kCamLenh.find(static_cast<char>(c)) != std::string_view::npos) {
        return Err(fmt::format("ký tự {} bị cấm", QuoteRune(c)));
      }
      if (c == '"' || c == '\'') {
        if (!choNhay) return Err("dấu nháy không được nằm trong đối số");
        base = false;
      } else if (asciiChuSo(c)) {
        base = true;
      } else {
        // The remaining printable ASCII characters are exactly kDauLenh.
        base = false;
      }
      ++i;
      continue;
    }
    auto r = DocRune(s, i);
    if (r.cp < 0) return Err("UTF-8 sai");
    if (LaChuHaySo(r.cp)) {
      base = true;
    } else if (!(LaDauKetHop(r.cp) && base)) {
      return Err(fmt::format("ký tự Unicode {} không được phép (chỉ chữ/số/dấu thanh)", DangU(r.cp)));
    }
    i += r.len;
  }
  return {};
}

Status kiemByteLenhMax(std::string_view s, size_t tran) {
  if (s.empty() || s.size() > tran) return Err("lệnh rỗng hoặc quá dài");
  return kiemKyTuLenh(s, true);
}

Status KiemToken(std::string_view w) {
  if (w.empty() || w.size() > kMaxToken) return Err(fmt::format("đối số rỗng hoặc dài quá {} byte", kMaxToken));
  return kiemKyTuLenh(w, false);
}

Status kiemMauGrep(std::string_view mau) {
  if (mau.empty() || mau.size() > kMaxMauGrep) {
    return Err(fmt::format("chuỗi tìm rỗng hoặc dài quá {} byte", kMaxMauGrep));
  }
  return {};
}

Result<std::vector<std::string>> tachDon(std::string_view s) {
  if (s.empty()) return Err("lệnh rỗng");
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    if (s[i] == ' ') return Err("khoảng trắng thừa");
    std::string_view w;
    if (s[i] == '"' || s[i] == '\'') {
      size_t close = s.find(s[i], i + 1);
      if (close == std::string_view::npos) return Err("nháy chưa đóng");
      w = s.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i < n && s[i] != ' ') return Err("chữ dính sau nháy đóng");
    } else {
      size_t end = std::min(s.find(' ', i), n);
      w = s.substr(i, end - i);
      i = end;
    }
    if (w.empty() || w.find_first_of("\"'") != std::string_view::npos) return Err("token rỗng hoặc nháy lồng");
    words.emplace_back(w);
    if (i == n) return words;
    ++i;  // the single space after a word
    if (i == n) return Err("khoảng trắng cuối");
  }
}

Result<std::vector<std::string>> tachPosix(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool open = false, esc = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (esc) {
      cur += c;
      esc = false;
    } else if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (quote == '"') {
      if (c == '\\' && i + 1 < s.size() && std::string_view("\"\\$`").find(s[i + 1]) != std::string_view::npos) {
        cur += s[++i];
      } else if (c == '"') {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (open) {
        if (cur.empty()) return Err("token rỗng");
        words.push_back(std::move(cur));
        cur.clear();
        open = false;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      open = true;
    } else if (c == '\\') {
      open = true;
      esc = true;
    } else {
      cur += c;
      open = true;
    }
  }
  if (esc || quote) return Err("thoát/nháy chưa đóng");
  if (open) {
    if (cur.empty()) return Err("token rỗng");
    words.push_back(std::move(cur));
  }
  if (words.empty()) return Err("lệnh rỗng");
  return words;
}

Result<std::vector<std::string>> TachLenh(std::string_view s) {
  auto don = tachDon(s);
  if (!don.ok()) return don.error();
  auto posix = tachPosix(s);
  if (!posix.ok()) return posix.error();
  if (*don != *posix) return Err("hai bộ tách lệnh cho kết quả khác nhau");
  return don;
}

Result<LenhAn> PhanTichLenh(std::string_view lenh, std::string_view juv) {
  size_t tran = kMaxLenh;
  if (!juv.empty()) {
    std::string dau = std::string(juv) + " safemod mem save ";
    if (lenh.starts_with(dau)) tran = kMaxLenhMemSave;
  }
  if (auto st = kiemByteLenhMax(lenh, tran); !st.ok()) return st.error();
  auto toks = TachLenh(lenh);
  if (!toks.ok()) return toks.error();
  return phanTichToks(*toks, juv);
}

Result<LenhAn> phanTichToks(const std::vector<std::string>& toks, std::string_view juv) {
  if (toks.size() < 3) {
    return Err(fmt::format(
        "không phải lệnh safemod: nhận được {} từ, cần dạng `<đường dẫn JUV> safemod run|doc|ls|grep|mem …` gõ "
        "NGUYÊN VĂN (không bọc cả lệnh trong nháy, không eval/cd/&&)",
        toks.size()));
  }
  if (juv.empty() || toks[0] != juv) return Err(fmt::format("lệnh phải bắt đầu bằng đúng đường dẫn tuyệt đối {}", juv));
  if (toks[1] != "safemod") return Err("chỉ cho phép `safemod`");
  LenhAn l;
  l.Loai = toks[2];
  if (l.Loai == "mem") {
    std::vector<std::string> rest(toks.begin() + 3, toks.end());
    if (auto st = phanTichMem(rest, l); !st.ok()) return st.error();
    return l;
  }
  for (size_t i = 3; i < toks.size(); ++i) {
    if (auto st = KiemToken(toks[i]); !st.ok()) return st.error();
  }
  if (auto st = tongDoiSo(toks, 3); !st.ok()) return st.error();
  const std::vector<std::string> rest(toks.begin() + 3, toks.end());
  const size_t n = rest.size();
  if (l.Loai == "doc") {
    if (n != 1 || batDauGach(rest[0])) return Err("`doc` cần đúng một đường dẫn tệp");
    l.Rel = rest[0];
  } else if (l.Loai == "run") {
    if (n < 1 || batDauGach(rest[0])) return Err("`run` cần đường dẫn script (không bắt đầu bằng -)");
    l.Rel = rest[0];
    l.Args.assign(rest.begin() + 1, rest.end());
    if (auto st = kiemDoiSo(l.Args); !st.ok()) return st.error();
  } else if (l.Loai == "grep") {
    if (n < 1 || n > 2 || batDauGach(rest[0]) || (n == 2 && batDauGach(rest[1]))) {
      return Err("`grep` cần <mẫu> [đường dẫn] (không bắt đầu bằng -)");
    }
    if (auto st = kiemMauGrep(rest[0]); !st.ok()) return st.error();
    l.Mau = rest[0];
    if (n == 2) l.Rel = rest[1];
  } else if (l.Loai == "ls") {
    if (n > 1 || (n == 1 && batDauGach(rest[0]))) {
      return Err("`ls` nhận tối đa một đường dẫn (không bắt đầu bằng -)");
    }
    if (n == 1) l.Rel = rest[0];
  } else {
    return Err(fmt::format("lệnh con `{}` không được phép (chỉ run|doc|ls|grep|mem)", CatDau(l.Loai, kCatVang)));
  }
  return l;
}

Status phanTichMem(const std::vector<std::string>& words, LenhAn& out) {
  if (words.empty()) return Err("`mem` cần lệnh con tree|entries|counter|save");
  if (auto st = KiemToken(words[0]); !st.ok()) return st;
  out.Mem = words[0];
  const std::string& sub = out.Mem;
  if (sub == "tree" || sub == "counter") {
    if (words.size() != 1) return Err(fmt::format("`mem {}` không nhận đối số", sub));
    return {};
  }
  if (sub == "entries") {
    bool seen = false;
    for (size_t i = 1; i < words.size(); i += 2) {
      if (words[i] != "--limit") {
        return Err(fmt::format(
            "`mem entries` chỉ nhận --limit N (không có {} — entries chỉ đọc bản ghi của chính cuộc chat này)",
            QuoteText(CatDau(words[i], kCatVang))));
      }
      if (seen || i + 1 >= words.size()) return Err("--limit cần đúng một số, không lặp");
      const std::string& so = words[i + 1];
      int v = so.size() <= 4 && chiChuSo(so) ? std::stoi(so) : 0;
      if (v < 1 || v > kMaxMemLimit) return Err(fmt::format("--limit phải là số 1–{}", kMaxMemLimit));
      out.MemLimit = v;
      seen = true;
    }
    return {};
  }
  if (sub == "save") {
    if (words.size() != 4) {
      return Err(
          "`mem save` cú pháp: mem save <topic_id> \"<câu nhắc>\" \"<đáp>\" (đúng 7 token; không --file, không stdin, "
          "không JSON)");
    }
    const std::string& topic = words[1];
    if (topic.size() > kMaxTopic || !chiChuSo(topic)) {
      return Err(fmt::format("topic_id chỉ gồm chữ số, tối đa {} ký tự", kMaxTopic));
    }
    for (size_t i = 2; i <= 3; ++i) {
      if (words[i].empty() || words[i].size() > kMaxMemText) {
        return Err(fmt::format("câu nhắc/đáp không rỗng và ≤ {} byte", kMaxMemText));
      }
      if (auto st = kiemKyTuLenh(words[i], false); !st.ok()) return st;
    }
    if (words[2].size() + words[3].size() > kMaxMemTong) {
      return Err(fmt::format("câu nhắc + đáp quá {} byte", kMaxMemTong));
    }
    // At most 16 digits: always within 64 bits; only zero is left to refuse.
    size_t nz = topic.find_first_not_of('0');
    if (nz == std::string::npos) return Err("topic_id phải là số nguyên dương");
    out.MemTopic = topic.substr(nz);
    out.MemPrompt = words[2];
    out.MemAnswer = words[3];
    return {};
  }
  return Err(fmt::format("`mem {}` không được phép (chỉ tree|entries|counter|save; mọi `mem nhanh …` bị cấm)",
                         CatDau(sub, kCatVang)));
}

Status kiemDoiSo(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (auto st = KiemToken(a); !st.ok()) return st;
    if (auto st = kiemDoiSoAnToan(a); !st.ok()) return st;
  }
  return tongDoiSo(args, 0);
}

Status kiemDoiSoAnToan(std::string_view a) {
  if (a.starts_with('/')) return Err("đối số tuyệt đối bị cấm");
  const Error chamCham = Err("cấm '..' trong đối số");
  if (a == ".." || a.starts_with("../") || a.find("/../") != std::string_view::npos || a.ends_with("/..")) {
    return chamCham;
  }
  if (a.find('/') == std::string_view::npos) return {};
  auto n = ChuanHoaRel(a, false);
  if (!n.ok()) return Err("đối số đường dẫn: " + n.error().msg);
  if (*n == ".." || n->starts_with("../")) return chamCham;
  return {};
}

}  // namespace juv::safegate
