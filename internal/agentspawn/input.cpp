// Everything that reaches an agent program's keyboard: raw input, named
// keys, pastes and whole prompts with their Enter presses.
#include <fmt/format.h>

#include <thread>

#include "internal/agentspawn/keys.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/redact.h"
#include "internal/agentspawn/text.h"
#include "internal/logx/log.h"

namespace juv::agentspawn {

using std::chrono::milliseconds;

namespace {

constexpr size_t kKhuc = 500;
constexpr milliseconds kNghiKhuc{50};
constexpr milliseconds kChoEnterChung[] = {milliseconds(500), milliseconds(1000), milliseconds(1500),
                                           milliseconds(2000), milliseconds(3000)};
constexpr milliseconds kChoEnterCodex[] = {milliseconds(800), milliseconds(1500), milliseconds(2500),
                                           milliseconds(4000)};
constexpr milliseconds kNhinBan{150};
constexpr milliseconds kSanSangAo{3000};
constexpr milliseconds kSanSangClaude{30000};
// A program that has shown its first output and then gone this quiet waits
// for input: one that never switches bracketed paste is ready then.
constexpr milliseconds kYenSanSang{300};
constexpr milliseconds kNhinSanSang{100};

bool daYenSauDauRa(Session& s) {
  const int64_t last = s.lastOut.load();
  if (last == 0) return false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - last >=
         std::chrono::nanoseconds(kYenSanSang).count();
}

// Claude's input is up once it first switches bracketed paste; any other
// program once its output has settled after the first bytes.
bool choClaudeSanSang(Session& s, milliseconds left) {
  const auto deadline = Clock::now() + left;
  for (;;) {
    if (daYenSauDauRa(s)) return true;
    auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (rest <= milliseconds(0)) return false;
    if (s.bpThay.Wait(std::min(rest, kNhinSanSang))) return true;
  }
}

}  // namespace

std::string chuanChuDan(const std::string& text) {
  std::string s = ReplaceAll(text, "\r\n", "\r");
  s = ReplaceAll(std::move(s), "\n", "\r");
  return BoDauKetDan(std::move(s));
}

bool dangChay(std::string_view screen) {
  std::string s;
  for (char c : GonAnsi(screen)) {
    if (c != ' ') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (s.size() > 600) s = s.substr(s.size() - 600);
  return Contains(s, "esctointerrupt") || Contains(s, "working");
}

milliseconds choDan(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (text.size() <= 400 && lines < 5) return milliseconds(200);
  auto d = milliseconds(static_cast<int64_t>(text.size() / 10));
  return std::clamp(d, milliseconds(1500), milliseconds(5000));
}

std::string duoiTin(const std::string& text) {
  std::string last = text.size() > 15 ? text.substr(text.size() - 15) : text;
  size_t nl = last.rfind('\n');
  if (nl != std::string::npos) last = last.substr(nl + 1);
  return Trim(last);
}

Status Manager::WriteInput(const std::string& key, std::string_view bytes) {
  std::shared_ptr<Session> s;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard l(mu);
    if (auto it = sessions.find(key); it != sessions.end()) s = it->second;
    cb = onInput;
  }
  if (!s || s->closed || !s->ptmx) return ErrNotRunning;
  if (!bytes.empty() && (bytes[0] != '\x1b' || StartsWith(bytes, kPasteStart))) s->daTiemPrompt = true;
  Result<size_t> r = size_t{0};
  {
    std::lock_guard l(s->writeMu);
    r = s->ptmx->Write(bytes);
  }
  if (!r.ok()) return r.error();
  if (bytes.find('\r') != std::string_view::npos) {
    Recipes()->TheoDoiLoiModel(*this, *s);
    if (cb) cb(key);
  }
  return Status::Ok();
}

Result<size_t> Manager::TryWriteInput(const std::string& key, std::string_view bytes) {
  // Enter starts the follow-ups of a prompt, which WriteInput runs.
  if (bytes.find('\r') != std::string_view::npos) return size_t{0};
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu);
    if (auto it = sessions.find(key); it != sessions.end()) s = it->second;
  }
  if (!s || s->closed || !s->ptmx) return ErrNotRunning;
  std::unique_lock w(s->writeMu, std::try_to_lock);
  if (!w.owns_lock()) return size_t{0};
  auto r = s->ptmx->TryWrite(bytes);
  if (r.ok() && *r > 0 && (bytes[0] != '\x1b' || StartsWith(bytes, kPasteStart))) s->daTiemPrompt = true;
  return r;
}

Status Manager::ghiChiaKhuc(const std::string& key, const std::string& text) {
  if (text.size() <= kKhuc) return WriteInput(key, text);
  for (size_t i = 0; i < text.size(); i += kKhuc) {
    if (i > 0) ngu(kNghiKhuc);
    if (auto st = WriteInput(key, std::string_view(text).substr(i, kKhuc)); !st.ok()) return st;
  }
  return Status::Ok();
}

Status Manager::SendPrompt(const std::string& key, const std::string& text) { return SendPromptAgent(key, "", text); }

Status Manager::SendPromptAgent(const std::string& key, const std::string& agentIDArg, const std::string& text) {
  const std::string agent = agentIDArg.empty() ? agentCuaPhien(key) : agentIDArg;
  if (agent == "cursor") return sendPromptCursor(key, text);
  if (laPiPhien(key)) return sendPromptPi(key, text);
  auto s = phien(key);
  const bool claudeXV = agent == "claude" && s && s->xvVT;
  if (agent != "codex" && !claudeXV) return sendPromptChung(key, text);
  if (text.empty()) return Status::Ok();
  if (claudeXV) {
    s->tiemMu.acquire();
    const std::string typed = boc2004(key, text);
    if (auto st = ghiChiaKhuc(key, typed); !st.ok()) {
      s->tiemMu.release();
      return st;
    }
    // Claude's own input took a paste; a program that reads plain lines gets
    // the common Enter, which watches its screen take the line.
    const bool paste = typed != text;
    chay("tiem/" + key, [this, key, s, text, paste] {
      struct Release {
        Session* s;
        ~Release() { s->tiemMu.release(); }
      } release{s.get()};
      if (paste) {
        submitEnterCodex(key, true);
      } else {
        submitEnter(key, text);
      }
    });
    return Status::Ok();
  }
  if (auto st = ghiChiaKhuc(key, text); !st.ok()) return st;
  chay("tiem/" + key, [this, key] { submitEnterCodex(key, false); });
  return Status::Ok();
}

Status Manager::sendPromptChung(const std::string& key, const std::string& text) {
  if (text.empty()) return Status::Ok();
  // One prompt at a time per session: the next one is typed only after this
  // one's Enter presses, or the two would reach the agent as one line.
  auto s = phien(key);
  if (s) s->tiemMu.acquire();
  if (auto st = ghiChiaKhuc(key, boc2004(key, text)); !st.ok()) {
    if (s) s->tiemMu.release();
    return st;
  }
  chay("tiem/" + key, [this, key, text, s] {
    struct Release {
      Session* s;
      ~Release() {
        if (s) s->tiemMu.release();
      }
    } release{s.get()};
    submitEnter(key, text);
  });
  return Status::Ok();
}

std::string Manager::boc2004(const std::string& key, const std::string& text) {
  auto s = phien(key);
  if (!s) return text;
  const bool claude = Trim(s->agentID) == "claude" && s->xvVT;
  milliseconds limit{0};
  if (s->ao) {
    limit = kSanSangAo;
  } else if (claude) {
    limit = kSanSangClaude;
  } else {
    return text;
  }
  auto left = limit - std::chrono::duration_cast<milliseconds>(Clock::now() - s->startedMono);
  if (left > milliseconds(0)) {
    const bool ready = s->ao ? s->bpThay.Wait(left) : choClaudeSanSang(*s, left);
    if (!ready && !s->ao) logx::Printf("[tiem] {} chưa sẵn sàng sau 30s — vẫn bơm", key);
  }
  // Paste markers only for a program that asked for them: any other reads
  // them as typed text.
  return s->bp2004 ? TextBytes(text, false, true) : text;
}

void Manager::submitEnter(const std::string& key, const std::string& text) {
  if (!ngu(choDan(text))) return;
  const std::string tail = duoiTin(text);
  std::string before = ScreenTail(key, 500);
  for (auto d : kChoEnterChung) {
    if (!WriteInput(key, "\r").ok()) return;
    if (!ngu(d)) return;
    std::string after = ScreenTail(key, 500);
    if (after != before) return;
    std::string_view end(after);
    if (end.size() > 200) end = end.substr(end.size() - 200);
    if (tail.empty() || !Contains(end, tail)) return;
    before = std::move(after);
  }
  WriteInput(key, "\r").ok();
}

void Manager::submitEnterCodex(const std::string& key, bool claude) {
  auto cho = [&](milliseconds quiet, milliseconds limit) {
    if (claude) {
      ngu(kNhinBan);
    } else {
      choYen(key, quiet, limit);
    }
  };
  cho(milliseconds(400), milliseconds(5000));
  for (auto d : kChoEnterCodex) {
    if (!WriteInput(key, "\r").ok()) return;
    for (auto waited = milliseconds(0); waited < d; waited += kNhinBan) {
      if (!ngu(std::min(kNhinBan, d - waited))) return;
      if (dangChay(ScreenTail(key, 4000))) return;
    }
    cho(milliseconds(300), milliseconds(2000));
  }
}

void Manager::choYen(const std::string& key, milliseconds quiet, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string last = ScreenTail(key, 800);
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    if (!ngu(milliseconds(100))) return;
    std::string cur = ScreenTail(key, 800);
    if (cur != last) {
      last = std::move(cur);
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return;
    }
  }
}

Status Manager::SendKeyName(const std::string& key, const std::string& name) {
  if (!IsRunning(key)) return ErrNotRunning;
  auto bytes = KeyBytes(name, CheDo(key).second);
  if (!bytes) return Err("phím không cho phép: " + name);
  return WriteInput(key, *bytes);
}

Status Manager::PasteText(const std::string& key, const std::string& text) {
  if (text.empty()) return Status::Ok();
  if (!IsRunning(key)) return ErrNotRunning;
  const std::string t = chuanChuDan(text);
  const bool bracketed = CheDo(key).first;
  return WriteInput(key, TextBytes(t, !bracketed, bracketed));
}

std::pair<bool, bool> Manager::CheDo(const std::string& key) {
  auto s = phien(key);
  if (!s) return {false, false};
  std::shared_ptr<CellScreen> gscr;
  {
    std::lock_guard l(s->mu);
    gscr = s->gscr;
  }
  if (gscr) return {gscr->BracketedPaste(), gscr->AppCursor()};
  if (auto emu = emuDaDoc(*s)) return emu->CheDo();
  // No screen engine: the output watch still knows the paste mode.
  return {s->bp2004.load(), false};
}

}  // namespace juv::agentspawn
