// The emulator process: start, handshake, writer and reader per generation,
// requests, deaths, restarts and the close.
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/termsize.h"
#include "internal/execx/execx.h"
#include "internal/gomlog/gomlog.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/xv/script.h"
#include "internal/xv/xv.h"
#include "platform/child.h"
#include "platform/platform.h"

namespace juv::xv {

namespace {

// Node options put before the script path: a small heap, collected by the script.
const char* const kCoNode[] = {"--expose-gc", "--max-semi-space-size=1", "--max-old-space-size=512"};

// What Node keeps of the host's environment; nothing else reaches it.
const char* const kEnvGiu[] = {"HOME", "TMPDIR", "LANG", "LC_ALL"};
constexpr const char* kEnvPath = "PATH=/usr/local/bin:/usr/bin:/bin";

constexpr int kLogDongToiDa = 200;   // error lines logged per process
constexpr size_t kLogDongDu = 4096;  // longest unfinished error line kept
constexpr size_t kErrLogCut = 300;

std::mutex g_hookMu;
std::function<Result<std::string>(const std::string&)> g_hoiPhienBan;
std::vector<std::chrono::milliseconds> g_nhip = {200ms, 1s, 5s};
std::function<std::chrono::steady_clock::time_point()> g_now;

std::mutex g_moMu;  // serialises Mo, guards g_boHT
std::shared_ptr<Bo> g_boHT;

std::chrono::steady_clock::time_point Now() {
  std::lock_guard lk(g_hookMu);
  return g_now ? g_now() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds Nhip(int n) {
  std::lock_guard lk(g_hookMu);
  size_t i = static_cast<size_t>(std::min(n, 3) - 1);
  return i < g_nhip.size() ? g_nhip[i] : g_nhip.back();
}

Result<std::string> HoiPhienBan(const std::string& node) {
  std::function<Result<std::string>(const std::string&)> fn;
  {
    std::lock_guard lk(g_hookMu);
    fn = g_hoiPhienBan;
  }
  if (fn) return fn(node);
  auto r = execx::Chay(3s, false, "", node, {"--version"});
  if (!r.status.ok()) return r.status.error();
  std::string v = r.out;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  size_t b = 0;
  while (b < v.size() && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  return v.substr(b);
}

int Major(const std::string& ver) {
  std::string v = ver;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  v = v.substr(0, v.find('.'));
  if (v.empty() || v.size() > 9) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  return std::atoi(v.c_str());
}

// The child's error output, logged line by line: the first 200 lines only.
class LogDong {
 public:
  explicit LogDong(std::string tien) : tien_(std::move(tien)) {}
  void Write(std::string_view b) {
    du_.append(b);
    size_t nl;
    while ((nl = du_.find('\n')) != std::string::npos) {
      std::string line = du_.substr(0, nl);
      du_.erase(0, nl + 1);
      if (++n_ <= kLogDongToiDa) logx::Printf("{}{}", tien_, line);
    }
    if (du_.size() > kLogDongDu) du_.clear();
  }

 private:
  std::string tien_;
  std::string du_;
  int n_ = 0;
};

std::string ExitErr(const std::string& e) { return e.empty() ? "<nil>" : e; }

}  // namespace

std::string DurText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  long long h = ms / 3600000, m = (ms / 60000) % 60;
  long long sMs = ms % 60000;
  std::string sec = std::to_string(sMs / 1000);
  if (sMs % 1000) {
    std::string frac = fmt::format("{:03}", sMs % 1000);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    sec += "." + frac;
  }
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

void DatHoiPhienBan(std::function<Result<std::string>(const std::string&)> fn) {
  std::lock_guard lk(g_hookMu);
  g_hoiPhienBan = std::move(fn);
}

void DatNhipDung(std::vector<std::chrono::milliseconds> nhip) {
  std::lock_guard lk(g_hookMu);
  if (!nhip.empty()) g_nhip = std::move(nhip);
}

void DatDongHo(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lk(g_hookMu);
  g_now = std::move(now);
}

std::vector<std::string> EnvSach() {
  std::vector<std::string> env;
  for (const char* name : kEnvGiu) {
    const char* v = std::getenv(name);
    if (v && *v) env.push_back(std::string(name) + "=" + v);
  }
  env.push_back(kEnvPath);
  return env;
}

Result<NodeOK> KiemNode(const TimNode& tim) {
  auto loi = [](const std::string& ly) { return Err("xv: " + ly); };
  if (!tim) return loi("chưa có Node");
  auto path = tim();
  if (!path || path->empty()) return loi("chưa có Node");
  auto ver = HoiPhienBan(*path);
  if (!ver) return loi(fmt::format("chạy {} --version lỗi: {}", *path, ver.error().msg));
  if (Major(*ver) < kMinNode) return loi(fmt::format("Node {} cũ, cần ≥{}", *ver, kMinNode));
  return NodeOK{*path, *ver};
}

MoKQ Mo(const TimNode& tim) {
  std::lock_guard lk(g_moMu);
  if (g_boHT && g_boHT->DaDong()) g_boHT.reset();
  if (g_boHT && !g_boHT->Hong()) return {g_boHT, {}, false};
  if (g_boHT) return {nullptr, Err("xv: node chết quá nhiều lần, tắt xv"), false};
  auto node = KiemNode(tim);
  if (!node) return {nullptr, node.error(), true};
  auto js = BungRa();
  if (!js) return {nullptr, Err("xv: bung xv.cjs: " + js.error().msg), false};
  auto bo = Bo::Khoi(node->path, node->ver, *js);
  if (!bo) return {nullptr, bo.error(), false};
  if (auto root = ThuMucGoc()) DonBanCu(*root);
  g_boHT = *bo;
  return {g_boHT, {}, false};
}

void DongHet() {
  std::shared_ptr<Bo> bo;
  {
    std::lock_guard lk(g_moMu);
    bo = g_boHT;
  }
  if (bo) bo->Dong();
}

std::string ToJSON(const Mode& m) {
  nlohmann::ordered_json j = {{"ac", m.AC}, {"bp", m.BP}, {"mouse", m.Mouse}, {"sgr", m.SGR}};
  return j.dump();
}

Bo::Bo(std::string node, std::string ver, std::string js)
    : node_(std::move(node)), ver_(std::move(ver)), js_(std::move(js)) {}

Bo::~Bo() = default;

Result<std::shared_ptr<Bo>> Bo::Khoi(const std::string& node, const std::string& ver, const std::string& js) {
  auto bo = std::make_shared<Bo>(node, ver, js);
  auto st = bo->KhoiLocked();
  if (!st) return st.error();
  return bo;
}

bool Bo::DaDong() {
  std::lock_guard lk(mu_);
  return dong_;
}

int Bo::Pid() {
  std::lock_guard lk(mu_);
  return song_ && cmd_ ? cmd_->pid() : 0;
}

Status Bo::KhoiLocked() {
  platform::ChildSpec spec;
  spec.argv = {node_};
  for (const char* o : kCoNode) spec.argv.push_back(o);
  spec.argv.insert(spec.argv.end(), {js_, "serve", "--cha", std::to_string(platform::SelfPid())});
  spec.env = EnvSach();
  spec.pipeStdin = spec.pipeStdout = spec.pipeStderr = true;
  // The host's end takes Node with it, even a crash.
  spec.dieWithHost = true;
  auto started = platform::StartChild(spec);
  if (!started) return Err("xv: chạy node: " + started.error().msg);
  auto c = *started;

  safego::Go("xv/stderr", [c] {
    LogDong log("xv node: ");
    char buf[4096];
    long n;
    while ((n = c->ReadStderr(buf, sizeof buf)) > 0) log.Write(std::string_view(buf, static_cast<size_t>(n)));
  });

  auto reader = std::make_shared<FrameReader>(c);
  auto verdict = std::make_shared<gotmux::Chan<std::string>>(1);  // "" = a good HELLO
  safego::Go("xv/hello", [reader, verdict] {
    auto f = reader->Next();
    if (!f) {
      verdict->TryPut(f.error().msg);
      return;
    }
    if (f->kind != kReHello) {
      verdict->TryPut(fmt::format("khung đầu {:#x} không phải HELLO", f->kind));
      return;
    }
    auto j = nlohmann::json::parse(f->payload, nullptr, false);
    if (!j.is_object() || !j.contains("v") || !j["v"].is_number() || j["v"].get<double>() != 2) {
      verdict->TryPut(fmt::format("giao thức {}, cần v2", f->payload));
      return;
    }
    verdict->TryPut("");
  });
  auto v = verdict->TakeFor(hanHello);
  std::string why = v ? *v : "quá hạn chờ HELLO";
  if (!why.empty()) {
    c->Kill();
    c->Wait();
    return Err("xv: khởi node: " + why);
  }

  auto thoat = std::make_shared<gotmux::Signal>();
  int gen;
  {
    std::lock_guard lk(mu_);
    gen = ++the_;
    cmd_ = c;
    song_ = true;
    treLien_ = 0;
    q_.clear();
    qBytes_ = 0;
    thoat_ = thoat;
    vanDi_.notify_all();
  }
  auto self = shared_from_this();
  safego::Go("xv/ghi", [self, gen, c] { self->Ghi(gen, c); });
  safego::Go("xv/doc", [self, gen, c, reader, thoat] { self->Doc(gen, c, reader, thoat); });
  return Status::Ok();
}

void Bo::XepLocked(uint8_t kind, uint32_t sid, std::string_view payload) {
  std::string f = EncodeFrame(kind, sid, payload);
  qBytes_ += static_cast<int64_t>(f.size());
  q_.push_back(std::move(f));
  cond_.notify_all();
}

void Bo::Ghi(int gen, std::shared_ptr<platform::Child> c) {
  std::unique_lock lk(mu_);
  for (;;) {
    cond_.wait(lk, [&] { return !q_.empty() || the_ != gen || !song_; });
    if (the_ != gen || !song_) break;
    std::deque<std::string> batch;
    batch.swap(q_);
    lk.unlock();
    bool ok = true;
    for (const auto& f : batch) {
      ok = c->WriteAll(f.data(), f.size());
      lk.lock();
      if (the_ == gen && song_) {
        qBytes_ = std::max<int64_t>(0, qBytes_ - static_cast<int64_t>(f.size()));
        vanDi_.notify_all();
      }
      lk.unlock();
      if (!ok) break;
    }
    lk.lock();
    if (!ok) break;
  }
  lk.unlock();
  c->CloseStdin();
}

void Bo::Doc(int gen, std::shared_ptr<platform::Child> c, std::shared_ptr<FrameReader> r,
             std::shared_ptr<gotmux::Signal> thoat) {
  for (;;) {
    auto f = r->Next();
    if (!f) break;
    switch (f->kind) {
      case kReSnap:
      case kReHist:
      case kReText:
      case kReKhung: {
        if (f->payload.size() < 4) break;
        uint32_t id = GetU32(f->payload);
        std::shared_ptr<gotmux::Chan<std::string>> ch;
        {
          std::lock_guard lk(mu_);
          auto it = cho_.find(id);
          if (it != cho_.end()) {
            ch = it->second;
            cho_.erase(it);
          }
        }
        if (ch) ch->TryPut(f->payload.substr(4));  // one slot, one answer: never waits
        break;
      }
      case kReReply:
        if (auto vt = Tim(f->sid)) vt->GuiTraLoi(std::move(f->payload));
        break;
      case kReOSC:
        if (auto vt = Tim(f->sid)) vt->Osc(std::move(f->payload));
        break;
      case kReErr:
        logx::Printf("xv: node báo lỗi sid {}: {}", f->sid, f->payload.substr(0, kErrLogCut));
        break;
      default:
        break;  // a late HELLO among them
    }
  }
  // A bad frame leaves a live process behind: end it, so its death is seen.
  c->Kill();
  std::string err = c->Wait();
  // Marked dead before the closer is woken, so nothing sees a live pid after Dong.
  ChetRoi(gen, err);
  thoat->Fire();
}

std::shared_ptr<VT> Bo::Tim(uint32_t sid) {
  std::lock_guard lk(mu_);
  auto it = vts_.find(sid);
  return it == vts_.end() ? nullptr : it->second;
}

Result<std::string> Bo::Hoi(VT& vt, uint8_t op, const std::function<std::string(uint32_t)>& build) {
  auto ch = std::make_shared<gotmux::Chan<std::string>>(1);
  uint32_t id;
  int gen;
  {
    std::lock_guard lk(mu_);
    if (!song_ || !vt.sanSang_ || vt.daDong_) return Err(errChet);
    id = ++seq_;
    cho_[id] = ch;
    XepLocked(op, vt.sid_, build(id));
    gen = the_;
  }
  if (auto ans = ch->TakeFor(hanTraLoi)) {
    std::lock_guard lk(mu_);
    treLien_ = 0;
    return std::move(*ans);
  }
  if (ch->Closed()) return Err(errChet);
  std::shared_ptr<platform::Child> kill;
  {
    std::lock_guard lk(mu_);
    cho_.erase(id);
    ++treLien_;
    if (treLien_ >= treToiDa && gen == the_ && song_) kill = cmd_;
  }
  if (kill) {
    logx::Printf("xv: node không trả lời {} lần liền (>{}) — coi là treo, giết để dựng lại", treToiDa,
                 DurText(hanTraLoi));
    kill->Kill();
  }
  return Err("xv: quá hạn " + DurText(hanTraLoi));
}

void Bo::ChetRoi(int gen, const std::string& rawErr) {
  std::string err = ExitErr(rawErr);
  std::vector<std::shared_ptr<VT>> open;
  int n;
  {
    std::lock_guard lk(mu_);
    if (gen != the_ || !song_) return;  // a stale report
    song_ = false;
    q_.clear();
    qBytes_ = 0;
    for (auto& [id, ch] : cho_) ch->Close();
    cho_.clear();
    for (auto& [sid, vt] : vts_) vt->sanSang_ = false;
    cond_.notify_all();
    vanDi_.notify_all();
    if (dong_) return;
    auto now = Now();
    while (!chet_.empty() && now - chet_.front() > cuaSoChet) chet_.pop_front();
    chet_.push_back(now);
    n = static_cast<int>(chet_.size());
    for (auto& [sid, vt] : vts_) open.push_back(vt);
  }
  if (n > chetToiDa) {
    logx::Printf("xv: node chết {} lần trong {} ({}) — thôi dựng, các phiên rơi về term", n, DurText(cuaSoChet), err);
    gomlog::Dong(fmt::format("nguon=xv-hong lan={} loi={}", n, err));
    hong_.store(true);
    for (auto& vt : open) vt->BaoHong();
    return;
  }
  auto delay = Nhip(n);
  logx::Printf("xv: node chết ({}), dựng lại lần {} sau {}", err, n, DurText(delay));
  gomlog::Dong(fmt::format("nguon=xv-chet lan={} dung_lai_sau={} loi={}", n, DurText(delay), err));
  // Cancelled when the Bo goes away; a closed Bo is never restarted anyway.
  tasks_.After("xv/dungLai", delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->DungLai();
  });
}

void Bo::DungLai() {
  {
    std::lock_guard lk(mu_);
    if (dong_ || song_) return;
  }
  auto st = KhoiLocked();
  if (!st) {
    logx::Printf("xv: dựng lại lỗi: {}", st.error().msg);
    int gen;
    {
      // A failed restart counts as one more death.
      std::lock_guard lk(mu_);
      song_ = true;
      gen = the_;
    }
    ChetRoi(gen, st.error().msg);
    return;
  }
  std::vector<std::shared_ptr<VT>> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [sid, vt] : vts_) {
      std::string pl;
      PutU16(pl, static_cast<uint16_t>(vt->cols_));
      PutU16(pl, static_cast<uint16_t>(vt->rows_));
      PutU32(pl, kScrollback);
      XepLocked(kOpen, sid, pl);
      open.push_back(vt);
    }
  }
  for (auto& vt : open) safego::Go("xv/phatLai", [vt] { vt->XinPhatLai(); });
}

void Bo::Dong() {
  std::shared_ptr<gotmux::Signal> thoat;
  std::shared_ptr<platform::Child> c;
  {
    std::lock_guard lk(mu_);
    if (dong_) return;
    dong_ = true;
    if (song_) {
      XepLocked(kQuit, 0, "");
      thoat = thoat_;
      c = cmd_;
    }
  }
  if (thoat && !thoat->WaitFor(kCloseWait)) {
    c->Kill();
    thoat->Wait();
  }
  // A pending restart or terminal reopening ends with it, not at the
  // process's exit (a Bo kept in a global is destroyed only then).
  tasks_.Stop();
}

std::shared_ptr<VT> Bo::NewVT(int cols, int rows) {
  if (cols < 2) cols = 80;
  if (rows <= 0) rows = 24;
  cols = ClampTermCols(cols);
  rows = ClampTermRows(rows);
  uint32_t sid;
  {
    std::lock_guard lk(mu_);
    sid = ++nextSid_;
  }
  auto vt = std::make_shared<VT>(shared_from_this(), sid, cols, rows);
  // One task per terminal hands the program's query answers on in order.
  safego::Go("xv/traLoi", [vt] {
    std::shared_ptr<gotmux::Chan<std::string>> rep;
    {
      std::lock_guard lk(vt->mu_);
      rep = vt->rep_;
    }
    while (auto b = rep->Take()) {
      std::function<void(std::string)> fn;
      {
        std::lock_guard lk(vt->mu_);
        fn = vt->traLoi_;
      }
      if (fn) fn(std::move(*b));
    }
  });
  std::lock_guard lk(mu_);
  vts_[sid] = vt;
  if (song_) {
    std::string pl;
    PutU16(pl, static_cast<uint16_t>(cols));
    PutU16(pl, static_cast<uint16_t>(rows));
    PutU32(pl, kScrollback);
    XepLocked(kOpen, sid, pl);
    vt->sanSang_ = true;
  }
  return vt;
}

}  // namespace juv::xv
