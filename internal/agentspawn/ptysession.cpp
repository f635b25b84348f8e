#include "internal/agentspawn/ptysession.h"

#include <fmt/format.h>

#include <cstring>

namespace juv::agentspawn {

namespace {

class linuxPTY final : public PtySession {
 public:
  explicit linuxPTY(std::unique_ptr<platform::Pty> p) : p_(std::move(p)) {}
  Status Close() override { return p_->Close(); }
  Status Kill() override { return p_->Kill(); }
  int Pid() override { return p_->Pid(); }
  platform::ProcID Proc() override { return p_->Proc(); }
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  Status SetSize(uint16_t cols, uint16_t rows) override { return p_->Resize(cols, rows); }
  Result<size_t> Write(std::string_view d) override { return p_->Write(d); }
  Result<size_t> TryWrite(std::string_view d) override { return p_->TryWrite(d); }
  WaitResult Wait() override {
    auto r = p_->Wait();
    if (!r.ok()) return WaitError{r.error().message(), std::nullopt};
    if (r->signal != 0) {
      const char* name = strsignal(r->signal);
      return WaitError{fmt::format("signal: {}", name ? name : std::to_string(r->signal)), r->code};
    }
    if (r->code == 0) return std::nullopt;
    return ExitStatusError(r->code);
  }

 private:
  std::unique_ptr<platform::Pty> p_;
};

}  // namespace

WaitError ExitStatusError(int code) { return WaitError{fmt::format("exit status {}", code), code}; }

int MaThoat(const WaitResult& w) {
  if (!w) return 0;
  return w->Code.value_or(-1);
}

Result<std::shared_ptr<PtySession>> startPTY(const Cmd& cmd, uint16_t rows, uint16_t cols) {
  platform::PtyCommand pc;
  pc.path = cmd.Path;
  pc.argv = cmd.Args;
  pc.dir = cmd.Dir;
  pc.env = cmd.Env;
  if (cmd.Env) pc.treeMark = TreeMarkOf(*cmd.Env);
  auto p = platform::Pty::Start(pc, rows, cols);
  if (!p.ok()) return p.error();
  return std::shared_ptr<PtySession>(std::make_shared<linuxPTY>(std::move(*p)));
}

std::string TreeMarkOf(const std::vector<std::string>& env) {
  std::string mark;
  for (const auto& e : env) {
    if (e.size() > kTreeMarkPrefix.size() && e.compare(0, kTreeMarkPrefix.size(), kTreeMarkPrefix) == 0) mark = e;
  }
  return mark;
}

Status gietCay(const platform::ProcID& p) { return platform::KillTree(p); }

bool conSong(const platform::ProcID& p) { return platform::ProcessIs(p); }

}  // namespace juv::agentspawn
