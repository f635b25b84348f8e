#include "internal/safegate/run.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/fsx/fsx.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/notice.h"
#include "internal/safegate/pyfind.h"
#include "internal/safegate/safeopen.h"
#include "internal/safegate/signed.h"
#include "platform/platform.h"
#include "platform/sandbox.h"

namespace juv::safegate {

namespace {

std::string thuMucNgauNhien(const std::string& parent, const std::string& prefix) {
  for (int k = 0; k < 16; ++k) {
    uint64_t n = 0;
    if (!platform::RandomBytes(&n, sizeof n)) return "";
    const std::string p = parent + "/" + prefix + std::to_string(n % 10000000000ULL);
    if (mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return "";
  }
  return "";
}

std::string docDauDong(const std::string& s, std::string_view prefix) {
  size_t p = s.find(prefix);
  if (p == std::string::npos) return "";
  size_t e = s.find('\n', p);
  return s.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// The fence's own warning lines, which lead standard error, go to the log,
// not to the agent.
std::string boDongRao(const std::string& se) {
  size_t i = 0;
  while (i < se.size() && std::string_view(se).substr(i).starts_with(platform::kDauDongRao)) {
    const size_t e = se.find('\n', i);
    if (e == std::string::npos) return "";
    i = e + 1;
  }
  return se.substr(i);
}

std::string noi(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::string thuc(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

}  // namespace

std::string hashChuoi(std::string_view s) { return sha256Hex(s); }

Result<std::string> bamTep(const std::string& path) {
  auto data = fsx::DocFile(path);
  if (!data.ok()) return data.error();
  return sha256Hex(*data);
}

Result<ScriptDaKiem> kiemRun(Ctx& c, std::string_view raw) {
  if (auto s = c.canStateTuoi(); !s.ok()) return s.error();
  if (c.ApprovedIssuedAt != 0) {
    if (auto s = c.kiemIssuedTuoi(c.ApprovedIssuedAt, "duyệt"); !s.ok()) return s.error();
  }
  if (!raw.empty() && raw.front() == '-') return Err("script không được bắt đầu bằng -");
  auto rel = ChuanHoaRel(raw, c.CaseFold);
  if (!rel.ok()) return rel.error();
  if (!c.KhopMau(*rel)) {
    return Err(fmt::format("script {} không khớp mẫu cho phép {}", QuoteText(*rel), c.Pattern));
  }
  ScriptDaKiem k{*rel, "", ""};
  if (c.TangHienTai() == "A") {
    auto d = docTepAnToan(c.Cwd, k.rel, kMaxScript, true);
    if (!d.ok()) return Err(d.error().msg);
    k.data = std::move(*d);
    k.sha = sha256Hex(k.data);
    return k;
  }
  auto it = c.Approved.find(k.rel);
  if (it == c.Approved.end()) {
    return Err(fmt::format("script {} chưa được duyệt trong cuộc chat này (hoặc bản duyệt đã hết hiệu lực)",
                           QuoteText(k.rel)));
  }
  auto d = docTepAnToan(c.Cwd, k.rel, kMaxScript, false);
  if (!d.ok()) return Err(d.error().msg);
  k.data = std::move(*d);
  k.sha = sha256Hex(k.data);
  if (k.sha.size() != it->second.size() || CRYPTO_memcmp(k.sha.data(), it->second.data(), k.sha.size()) != 0) {
    return Err(fmt::format("script {} đã đổi nội dung sau khi duyệt — cần duyệt lại", QuoteText(k.rel)));
  }
  return k;
}

Result<std::string> chuanBiThuMucRun(const std::string& convDir) {
  if (auto s = taoThuMuc(convDir); !s.ok()) return s.error();
  const std::string run = convDir + "/run";
  struct stat st;
  if (lstat(run.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (unlink(run.c_str()) != 0) return Err(fmt::format("remove {}: {}", run, std::strerror(errno)));
    } else if ((st.st_mode & 07777) != 0700 && chmod(run.c_str(), 0700) != 0) {
      return Err(fmt::format("chmod {}: {}", run, std::strerror(errno)));
    }
  } else if (errno != ENOENT) {
    return Err(fmt::format("lstat {}: {}", run, std::strerror(errno)));
  }
  if (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(fmt::format("mkdir {}: {}", run, std::strerror(errno)));
  }
  if (lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700) {
    return Err("thư mục run/ không an toàn");
  }
  return run;
}

KetQuaRun chayTienTrinh(const chayThamSo& p) {
  platform::LenhRao l;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.Timeout).count();
  l.argv = {p.JuvBin, platform::kLandlockChildArg,
            "--safe", p.JuvSafe,
            "--tmp",  p.TmpDir,
            "--cpu",  std::to_string(std::max<int64_t>(secs, 1)),
            "--",     p.Py,
            "-I",     "-B",
            "-"};
  l.argv.insert(l.argv.end(), p.Args.begin(), p.Args.end());
  l.env = p.Env;
  l.cwd = p.Cwd;
  l.stdinData = p.Stdin;
  l.timeout = p.Timeout;
  l.maxOut = kMaxOutputRun;
  l.drain = kChoOngSauDung;
  l.cancelled = p.Huy;
  auto r = platform::ChayCoRao(l);
  if (p.So) *p.So = std::move(r.out);
  if (p.Se) *p.Se = std::move(r.err);
  if (!r.started) return {127, r.error};
  if (r.overCap) return {124, fmt::format("output của script vượt {} byte — đã dừng", kMaxOutputRun)};
  if (r.cancelled) return {130, "script đã bị huỷ"};
  if (r.timedOut) return {124, fmt::format("script chạy quá {} — đã dừng", DangThoiGian(p.Timeout))};
  return {r.status, std::nullopt};
}

KetQuaRun ChayCtx(const HuyFn& huy, Ctx& c, std::string_view raw, const std::vector<std::string>& args,
                  const GhiRun& out, const GhiRun& err) {
  auto ghi = [](const GhiRun& w, std::string_view s) {
    if (w) w(s);
  };
  if (auto s = c.KiemTra(); !s.ok()) return {1, s.error().msg};
  auto k = kiemRun(c, raw);
  if (!k.ok()) {
    c.log("DENY", "run " + k.error().msg);
    return {1, k.error().msg};
  }
  const std::string& rel = k->rel;
  Status sa = kiemDoiSo(args);
  if (sa.ok()) sa = kiemDoiSoTonTaiNgoai(c.Cwd, args);
  if (!sa.ok()) {
    c.log("DENY", "run rel=" + rel + " đối số: " + sa.error().msg);
    return {1, sa.error().msg};
  }
  auto tha = c.xinKhoa("ghi");
  if (!tha.ok()) {
    c.log("DENY", "run rel=" + rel + " " + tha.error().msg);
    return {1, tha.error().msg};
  }
  struct nhaKhoa {
    ThaKhoa& f;
    ~nhaKhoa() {
      if (f) f();
    }
  } giu{*tha};

  const std::string tang = c.TangHienTai();
  if (tang == "A") {
    const std::string tb = ThongBaoHashLa(c, rel, k->sha);
    if (!tb.empty()) ghi(err, "JUV chế độ an toàn: " + tb + "\n");
  }
  auto h1 = BamCayDocs(c);
  if (!h1.ok()) {
    c.log("DENY", "run rel=" + rel + " không băm được cây docs: " + h1.error().msg);
    return {1, fmt::format("không kiểm tra được juv_safe/docs trước khi chạy script ({}) — thu gọn/dọn thư mục docs "
                           "rồi thử lại",
                           h1.error().msg)};
  }
  const SnapshotDocs truoc = snapshotDocsMeta(c.Cwd);

  std::string py = c.PythonBin, canhBao;
  if (py.empty()) {
    auto p = TimPython(c.Cwd);
    if (!p.ok()) {
      c.log("DENY", "run rel=" + rel + " " + p.error().msg);
      return {1, p.error().msg};
    }
    py = p->path;
    canhBao = p->canhBao;
  }
  auto pysha = bamTep(py);
  auto run = chuanBiThuMucRun(c.ConvDir);
  if (!run.ok()) {
    c.log("DENY", "run rel=" + rel + " " + run.error().msg);
    return {1, run.error().msg};
  }
  const std::string tmp = thuMucNgauNhien(*run, "t");
  if (tmp.empty()) return {1, fmt::format("không tạo được thư mục tạm trong {}", *run)};
  struct xoaTmp {
    std::string p;
    ~xoaTmp() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } donTmp{tmp};

  std::vector<std::string> lens, shas;
  for (const auto& a : args) {
    lens.push_back(std::to_string(a.size()));
    shas.push_back(sha256Hex(a));
  }
  c.log("ALLOW",
        fmt::format("run tang={} rel={} sha={} nargs={} lens=[{}] argsha=[{}] python={} pysha={} che=stdin {}", tang,
                    rel, k->sha, args.size(), noi(lens), noi(shas), py, pysha.ok() ? *pysha : "", canhBao));

  const std::string goos = c.GOOS.empty() ? std::string(platform::GoosName()) : c.GOOS;
  std::string so, se;
  chayThamSo p;
  p.Huy = huy;
  p.JuvBin = c.JuvBin;
  p.Py = py;
  p.Args = args;
  p.Env = envScript(goos, homeScript(), tmp);
  p.Cwd = c.Cwd;
  p.Timeout = c.Timeout.count() > 0 ? std::chrono::milliseconds(c.Timeout) : std::chrono::milliseconds(120000);
  p.Stdin = k->data;
  p.So = &so;
  p.Se = &se;
  p.JuvSafe = thuc(c.Cwd + "/juv_safe");
  p.TmpDir = tmp;
  const auto t0 = std::chrono::steady_clock::now();
  KetQuaRun kq = chayTienTrinh(p);
  const auto dur = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ghi(out, LocDieuKhien(so));
  ghi(err, LocDieuKhien(boDongRao(se)));
  c.log("EXIT",
        fmt::format("run rel={} code={} dur={} err={}", rel, kq.code, DangThoiGian(dur), kq.loi ? *kq.loi : "<nil>"));
  for (const char* pre : {"JUV-RLIMIT-NPROC:", "JUV-RLIMIT-CGROUP:"}) {
    const std::string w = docDauDong(se, pre);
    if (!w.empty()) c.log("WARN", w);
  }

  auto h2 = BamCayDocs(c);
  bool doi = false;
  if (!h2.ok() || *h2 != *h1) {
    std::string lyDo = h2.ok() ? "băm cây docs đổi sau khi script chạy"
                               : "không băm lại được cây docs sau khi chạy: " + h2.error().msg;
    auto ds = lietKeTepDocsNguyHiem(c.Cwd, &truoc);
    if (!ds.empty()) {
      lyDo += " — ĐỪNG mở/chạy tệp này ngoài JUV: ";
      for (size_t i = 0; i < ds.size(); ++i) lyDo += (i ? ", " : "") + ds[i];
    }
    datCoDocsSua(c, lyDo);
    ghi(err, "\nJUV chế độ an toàn: " + loiDocsBiSua(lyDo).msg + "\n");
    doi = true;
  }
  // Right after the flag is set the scan only repeats it.
  if (auto e = QuetDocs(&c); e && !(doi && e->is(LoaiLoi::DocsBiSua))) {
    ghi(err, "\nJUV chế độ an toàn: sau khi chạy script — " + e->msg + "\n");
  }
  return kq;
}

Status KiemTraChayDuocScript() {
  static std::mutex pyProbeMu;
  static bool pyProbeOK = false;
  std::lock_guard<std::mutex> lk(pyProbeMu);
  if (pyProbeOK) return {};
  const char* t = std::getenv("TMPDIR");
  const std::string base = (t != nullptr && t[0] == '/') ? t : "/tmp";
  const std::string dir = thuMucNgauNhien(base, "juvsafe-py");
  if (dir.empty()) return Err(fmt::format("không tạo được thư mục tạm trong {}", base));
  struct xoa {
    std::string p;
    ~xoa() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } don{dir};
  auto py = TimPython(dir);
  if (!py.ok()) return py.error();
  auto self = platform::SelfExePath();
  if (!self.ok()) return self.error();
  chayThamSo p;
  p.JuvBin = *self;
  p.Py = py->path;
  p.Env = envScript(platform::GoosName(), dir, dir);
  p.Cwd = dir;
  p.Timeout = kGioiHanProbe;
  p.Stdin = "#\n";
  std::string so, se;
  p.So = &so;
  p.Se = &se;
  p.JuvSafe = dir;
  p.TmpDir = dir;
  auto r = chayTienTrinh(p);
  if (r.code == 0 && !r.loi) {
    pyProbeOK = true;
    return {};
  }
  return Err(fmt::format("không chạy được python trên máy này — không mở chế độ an toàn (code={} {})", r.code,
                         r.loi ? *r.loi : "<nil>"));
}

}  // namespace juv::safegate
