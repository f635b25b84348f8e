#include <fmt/format.h>

#include "internal/safegate/docs.h"
#include "internal/safegate/hook.h"
#include "internal/safegate/run.h"

namespace juv::safegate {

namespace {

Verdict chan(std::string reason) {
  Verdict v;
  v.Reason = std::move(reason);
  return v;
}

const DongTool* timTool(std::string_view agent, std::string_view tool) {
  for (const auto& d : bangTool()) {
    if (d.agent == agent && d.tool == tool) return &d;
  }
  return nullptr;
}

// The state, run or docs check that the verb needs; the text of its refusal.
std::optional<std::string> kiemTheoLenh(Ctx& c, const LenhAn& l) {
  if (l.Loai == "mem") {
    auto s = l.Mem == "save" ? c.KiemStateTuoi() : c.KiemState();
    if (!s.ok()) return s.error().msg;
    return std::nullopt;
  }
  if (l.Loai == "run") {
    if (auto s = kiemDoiSoTonTaiNgoai(c.Cwd, l.Args); !s.ok()) return s.error().msg;
    if (auto k = kiemRun(c, l.Rel); !k.ok()) return k.error().msg;
    return std::nullopt;
  }
  if (l.Loai == "doc" || l.Loai == "ls" || l.Loai == "grep") {
    if (auto e = kiemDocLenh(c, l)) return e->msg;
    return std::nullopt;
  }
  return fmt::format("lệnh con {} không có", QuoteText(l.Loai));
}

}  // namespace

Verdict Decide(Ctx& c, const Event& e) {
  if (auto s = c.KiemTra(); !s.ok()) return chan(s.error().msg);
  const DongTool* t = timTool(c.AgentID, e.Name);
  if (t == nullptr) {
    return chan(
        fmt::format("tool [{}] bị chặn: chế độ an toàn chỉ cho chạy `{} safemod run|doc|ls|grep|mem …` "
                    "(đọc tài liệu bằng `safemod doc|ls|grep`)",
                    e.Name, c.JuvBin));
  }
  if (!e.Command.empty() && !e.Argv.empty()) return chan("event mơ hồ: vừa có chuỗi lệnh vừa có argv");
  Result<LenhAn> l = Err("lệnh rỗng");
  if (!e.Argv.empty()) {
    l = phanTichToks(e.Argv, c.JuvBin);
  } else if (!e.Command.empty()) {
    l = PhanTichLenh(e.Command, c.JuvBin);
  }
  if (!l.ok()) return chan("lệnh bị chặn: " + l.error().msg);
  if (auto why = kiemTheoLenh(c, *l)) return chan(std::move(*why));
  Verdict v;
  v.Allow = true;
  v.Loai = std::string(t->kind);
  v.Lenh = std::move(*l);
  return v;
}

}  // namespace juv::safegate
