#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/errors.h"
#include "internal/agentspawn/manager.h"
#include "internal/auth/cloudcore.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/codewatch/codewatch.h"
#include "platform/platform.h"

namespace juv::server::codewatch {

namespace {

using json = nlohmann::json;
using std::chrono::minutes;

ThoiDiem tuGiay(int64_t s) { return ThoiDiem(std::chrono::seconds(s)); }

std::string catS(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string hoaS(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<int64_t> doiCua(const ViecCanh& v) {
  std::vector<int64_t> out;
  for (const char* k : {"dp", "p", "d", "c"}) {
    const int64_t id = v.role(k);
    if (id > 0) out.push_back(id);
  }
  return out;
}

}  // namespace

std::optional<uint64_t> conTrong(const std::string& path) {
  struct statvfs st;
  if (path.empty() || statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::pair<int, bool> docPin(const std::string& root) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    auto doc = [&](const char* f) {
      std::ifstream in(e.path() / f);
      std::string s;
      std::getline(in, s);
      return catS(s);
    };
    if (doc("type") != "Battery") continue;
    const std::string cap = doc("capacity");
    char* end = nullptr;
    const long n = std::strtol(cap.c_str(), &end, 10);
    if (cap.empty() || *end != '\0' || n < 0 || n > 100) continue;
    const std::string st = doc("status");
    return {static_cast<int>(n), st == "Charging" || st == "Full"};
  }
  return {-1, false};
}

CodeCanh::CodeCanh(Services& s, CodeWatchSeams seams, safego::Clock& clock)
    : s_(s), seams_(std::move(seams)), tasks_(clock) {
  // The session manager by default.
  auto* sp = s_.agentParts.spawn.get();
  doc_.chay = [sp](int64_t c) { return sp && sp->IsRunning(std::to_string(c)); };
  doc_.dungLenh = [sp](int64_t c) { return sp && sp->DungTheoLenh(std::to_string(c)); };
  doc_.ranh = [this](int64_t c) { return s_.turn.load()->convIsIdle(c); };
  doc_.dungLuc = [](int64_t) { return ThoiDiem{}; };
  doc_.man = [sp](int64_t c) -> std::optional<std::vector<std::string>> {
    if (!sp) return std::vector<std::string>{};
    auto [t, st] = sp->ManHinhChu(std::to_string(c), 0);
    if (!st.ok()) {
      if (st.error().is(agentspawn::KindKhongCoEmu)) return std::vector<std::string>{};
      return std::nullopt;
    }
    return t.Lines;
  };
  doc_.dangChay = [sp] {
    std::vector<int64_t> out;
    if (!sp) return out;
    for (const auto& k : sp->RunningIDs()) {
      char* end = nullptr;
      const long long id = std::strtoll(k.c_str(), &end, 10);
      if (!k.empty() && *end == '\0' && id > 0) out.push_back(id);
    }
    return out;
  };
  canhMauGoi_ = [this] {
    auto r = s_.cloud.callRaw("GET", "/api/app/canh/mau", std::nullopt);
    return std::tuple<bool, int, std::string>(r.ok(), r.status, r.body);
  };
  may_ = [] {
    auto home = platform::HomeDir();
    auto free = home ? conTrong(*home) : std::nullopt;
    auto [pin, sac] = docPin();
    return std::tuple<int, bool, double>(pin, sac,
                                         free ? static_cast<double>(*free) / static_cast<double>(1ULL << 30) : -1.0);
  };
}

CodeCanh::~CodeCanh() { stop(); }

void CodeCanh::stop() { tasks_.Stop(); }

void CodeCanh::datDocVai(DocVai d) {
  std::lock_guard lk(mu_);
  auto giu = [](auto& dst, auto& src) {
    if (src) dst = std::move(src);
  };
  giu(doc_.chay, d.chay);
  giu(doc_.dungLenh, d.dungLenh);
  giu(doc_.ranh, d.ranh);
  giu(doc_.dungLuc, d.dungLuc);
  giu(doc_.man, d.man);
  giu(doc_.dangChay, d.dangChay);
}

void CodeCanh::datMay(std::function<std::tuple<int, bool, double>()> f) { may_ = std::move(f); }

void CodeCanh::datGoiMau(GoiMau f) { canhMauGoi_ = std::move(f); }

ThoiDiem CodeCanh::bayGio() const { return Clock::now(); }

std::string CodeCanh::khoa(int64_t pid, const std::string& slug) { return std::to_string(pid) + ":" + slug; }

bool CodeCanh::chay(int64_t conv) { return conv > 0 && doc_.chay && doc_.chay(conv); }

size_t CodeCanh::soViec() {
  std::lock_guard lk(mu_);
  return viec_.size();
}

// --- recorders ---

void CodeCanh::canhGhiGiao(int64_t from, int64_t to, int64_t at) {
  if (from <= 0 || to <= 0 || at == 0) return;
  std::lock_guard lk(mu_);
  auto& t = luotGiao_[{from, to}];
  t = std::max(t, tuGiay(at));
}

void CodeCanh::canhGhiTra(int64_t from, int64_t to, int64_t at) {
  if (from <= 0 || to <= 0 || at == 0) return;
  std::lock_guard lk(mu_);
  auto& t = luotTra_[{from, to}];
  t = std::max(t, tuGiay(at));
}

void CodeCanh::canhGhiBomLoi(int64_t from, int64_t to, int64_t task, const std::string& reason, int64_t at) {
  if (task <= 0) return;
  const ThoiDiem t = at == 0 ? bayGio() : tuGiay(at);
  std::lock_guard lk(mu_);
  bomLoi_[task] = canhBomLoi{from, to, task, "", "", catS(reason), t};
}

void CodeCanh::canhXoaBomLoi(int64_t task) {
  if (task <= 0) return;
  std::lock_guard lk(mu_);
  bomLoi_.erase(task);
}

// --- switch file ---

std::string CodeCanh::canhTatPath() const {
  std::string dir = seams_.thuMucCauHinh;
  if (dir.empty()) {
    auto d = configDirOrTemp();
    dir = d.ok() ? *d : "/tmp";
  }
  return dir + "/" + kTepTat;
}

void CodeCanh::canhTatDoc() {
  std::lock_guard lk(mu_);
  tatTay_.clear();
  std::ifstream in(canhTatPath(), std::ios::binary);
  if (!in) return;
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json j = json::parse(data, nullptr, false);
  bool ok = !j.is_discarded() && j.is_array();
  for (const auto& e : ok ? j : json::array()) ok = ok && e.is_string();
  if (!ok) {
    logx::Printf("[canh] code-canh-tat.json hỏng, bỏ qua: {}",
                 j.is_discarded() ? "không phải JSON" : "không phải mảng chuỗi");
    return;
  }
  for (const auto& e : j) tatTay_.insert(e.get<std::string>());
}

void CodeCanh::canhTatGhiLocked() {
  const std::string path = canhTatPath(), tmp = path + ".tmp";
  json j = json::array();
  for (const auto& k : tatTay_) j.push_back(k);  // a set: ascending byte order
  const std::string data = j.dump();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok =
      fd >= 0 && ::fchmod(fd, 0600) == 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (!ok) {
    logx::Printf("[canh] ghi code-canh-tat.json: {}", std::strerror(errno));
    ::unlink(tmp.c_str());
    return;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    logx::Printf("[canh] đổi tên code-canh-tat.json: {}", std::strerror(errno));
}

// --- boards and resync ---

std::pair<std::vector<CodeCanh::Nguon>, std::set<int64_t>> CodeCanh::codeCanhBangMay() {
  std::vector<Nguon> rows;
  std::set<int64_t> tot;
  if (!seams_.boards || !doc_.dangChay) return {rows, tot};
  std::set<int64_t> proj;
  for (int64_t c : doc_.dangChay()) {
    auto p = seams_.boards->projectCuaConv(c);
    if (p.ok() && *p > 0) proj.insert(*p);
  }
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : viec_) {
      if (v.pid > 0) proj.insert(v.pid);
    }
    for (const auto& k : tatTay_) {
      const long long p = std::strtoll(k.substr(0, k.find(':')).c_str(), nullptr, 10);
      if (p > 0) proj.insert(p);
    }
  }
  for (int64_t p : proj) {
    auto b = seams_.boards->bangViec(p);
    if (!b.ok()) continue;
    tot.insert(p);
    for (auto& v : *b) rows.push_back({p, std::move(v)});
  }
  return {rows, tot};
}

void CodeCanh::codeCanhDongBo(const std::vector<Nguon>& rows, const std::set<int64_t>& tot, ThoiDiem now) {
  std::lock_guard lk(mu_);
  std::map<std::string, bool> hoatDong;
  for (const auto& r : rows) {
    const std::string k = khoa(r.pid, r.v.slug);
    hoatDong[k] = r.v.hoatDong();
    if (!r.v.hoatDong() || tatTay_.count(k) || !chay(r.v.role("dp"))) {
      viec_.erase(k);
      continue;
    }
    auto it = viec_.find(k);
    if (it != viec_.end()) {
      it->second.viec = r.v;
    } else {
      canhViec v{r.pid, r.v.slug, r.v, {}};
      v.tt.Bat = now;
      viec_[k] = std::move(v);
      logx::Printf("[canh] bật canh việc {} (dự án {})", r.v.slug, r.pid);
    }
  }
  for (auto it = viec_.begin(); it != viec_.end();) {
    it = (!hoatDong.count(it->first) && tot.count(it->second.pid)) ? viec_.erase(it) : std::next(it);
  }
  bool doi = false;
  for (auto it = tatTay_.begin(); it != tatTay_.end();) {
    const long long p = std::strtoll(it->substr(0, it->find(':')).c_str(), nullptr, 10);
    auto h = hoatDong.find(*it);
    const bool bo = (h != hoatDong.end() && !h->second) || (h == hoatDong.end() && tot.count(p));
    if (bo) {
      it = tatTay_.erase(it);
      doi = true;
    } else {
      ++it;
    }
  }
  if (doi) canhTatGhiLocked();
}

void CodeCanh::codeCanhTheoBang() {
  auto [rows, tot] = codeCanhBangMay();
  codeCanhDongBo(rows, tot, bayGio());
}

void CodeCanh::codeCanhTheoBangNen() {
  tasks_.Go("code-canh", [this] { codeCanhTheoBang(); });
}

void CodeCanh::khoiDongCodeCanh() {
  if (daChay_.exchange(true)) return;
  tasks_.Go("code-canh", [this](std::stop_token st) {
    canhTatDoc();
    codeCanhTheoBang();
    for (int64_t n = 1; tasks_.Sleep(st, kNhip); ++n) {
      if (n % 5 == 0) codeCanhTheoBang();
      codeCanhNhip(bayGio());
    }
  });
}

// --- the tick ---

void CodeCanh::canhMauNap() {
  auto [daTra, status, body] = canhMauGoi_();
  if (!daTra || status < 200 || status > 299) return;
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return;
  auto m = j.find("mau");
  if (m == j.end() || m->is_null()) return;
  auto list =
      std::make_shared<const std::vector<canhMau>>(canhMauDung(*m, [](const std::string& mau, const std::string& e) {
        logx::Printf("[canh] bỏ mẫu {}: {}", json(mau).dump(), e);
      }));
  std::lock_guard lk(mu_);
  mau_ = std::move(list);
}

std::tuple<int, bool, double> CodeCanh::codeCanhMay(ThoiDiem now) {
  auto [pin, sac, ogb] = may_();
  std::lock_guard lk(mu_);
  if (pinAt_ == ThoiDiem{} || now - pinAt_ >= minutes(5)) {
    pinAt_ = now;
    pin_ = pin;
    sac_ = sac;
  }
  return {pin_, sac_, ogb};
}

std::string CodeCanh::canhAgent(int64_t conv) {
  {
    std::lock_guard lk(mu_);
    auto it = agent_.find(conv);
    if (it != agent_.end() && !it->second.empty()) return it->second;
  }
  if (!s_.core) return "";
  auto c = s_.core->GetConversation(conv);
  if (!c.ok() || c->AgentID.empty()) return "";
  std::lock_guard lk(mu_);
  agent_[conv] = c->AgentID;
  return c->AgentID;
}

canhIn CodeCanh::canhDung(const canhViec& v, ThoiDiem now, int pin, bool sac, double ogb) {
  canhIn in;
  const int64_t dp = v.viec.role("dp");
  in.DPChay = chay(dp);
  in.Slug = v.slug;
  in.Now = now;
  in.Pin = pin;
  in.Sac = sac;
  in.OGB = ogb;
  in.TT = v.tt;
  in.Moc = v.viec.hienTrang + "|" + std::to_string(v.viec.logCuoi);
  for (const char* k : kVaiThanhVien) {
    const int64_t id = v.viec.role(k);
    if (id <= 0) continue;
    canhVai r;
    r.Ten = k;
    r.Conv = id;
    r.Chay = chay(id);
    r.Ranh = doc_.ranh && doc_.ranh(id);
    r.DungLenh = doc_.dungLenh && doc_.dungLenh(id);
    if (r.Chay) r.Agent = canhAgent(id);
    r.Dung = doc_.dungLuc ? doc_.dungLuc(id) : ThoiDiem{};
    if (r.Chay && doc_.man) {
      auto man = doc_.man(id);
      if (!man) {
        r.ManLoi = true;
      } else {
        r.Man = canhManCuoi(*man, 15);
        if (r.Ten == "d") {
          const size_t tu = man->size() > 6 ? man->size() - 6 : 0;
          for (size_t i = tu; i < man->size(); ++i) in.ManD += (i > tu ? "\n" : "") + (*man)[i];
        }
      }
    }
    in.Vai.push_back(std::move(r));
  }
  std::set<int64_t> doi;
  if (dp > 0) doi.insert(dp);
  for (const auto& r : in.Vai) doi.insert(r.Conv);
  {
    std::lock_guard lk(mu_);
    in.Mau = mau_;
    in.GiuLuot = canhAiGiuLuot(dp, in.Vai, luotGiao_, luotTra_);
    for (const auto& [id, b] : bomLoi_) {
      if (!doi.count(b.FromConv) && !doi.count(b.ToConv)) continue;
      canhBomLoi c = b;
      c.TuLabel = canhNhanConv(dp, in.Vai, b.ToConv);
      c.VeLabel = canhNhanConv(dp, in.Vai, b.FromConv);
      in.BomLoi.push_back(std::move(c));
    }
  }
  return in;
}

void CodeCanh::canhGui(int64_t dp, const std::vector<canhBao>& bao) {
  std::vector<std::string> dong;
  for (const auto& b : bao) {
    if (!b.Banner) {
      dong.push_back(b.Dong);
      continue;
    }
    logx::Printf("[canh] (banner) {}", b.Dong);
    if (s_.events && dp > 0) {
      s_.events->send(nlohmann::ordered_json{{"type", "sidebar:cmd"},
                                             {"dir", "top"},
                                             {"act", "show"},
                                             {"kind", "text"},
                                             {"content", b.Dong},
                                             {"conv", std::to_string(dp)}});
    }
  }
  if (dong.empty() || dp <= 0 || !seams_.inject) return;
  std::string p;
  for (size_t i = 0; i < dong.size(); ++i) p += (i ? "\n" : "") + dong[i];
  auto st = seams_.inject->injectConvPrompt(dp, p, "", "code_canh");
  if (!st.ok()) logx::Printf("[canh] tiêm ĐP {} lỗi: {}", dp, st.error().msg);
}

void CodeCanh::canhGo(const canhViec& v, const std::string& lyDo) {
  {
    std::lock_guard lk(mu_);
    viec_.erase(khoa(v.pid, v.slug));
    const auto doi = doiCua(v.viec);
    for (int64_t a : doi) {
      for (int64_t b : doi) {
        if (a == b) continue;
        luotGiao_.erase({a, b});
        luotTra_.erase({a, b});
      }
    }
    auto co = [&](int64_t id) { return std::find(doi.begin(), doi.end(), id) != doi.end(); };
    for (auto it = bomLoi_.begin(); it != bomLoi_.end();) {
      it = (co(it->second.FromConv) || co(it->second.ToConv)) ? bomLoi_.erase(it) : std::next(it);
    }
  }
  logx::Printf("[canh] tắt canh việc {} ({})", v.slug, lyDo);
}

void CodeCanh::codeCanhNhip(ThoiDiem now) {
  std::vector<canhViec> ds;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : viec_) ds.push_back(v);
  }
  if (ds.empty()) return;
  canhMauNap();
  auto [pin, sac, ogb] = codeCanhMay(now);
  for (auto& v : ds) {
    if (seams_.boards) {
      auto b = seams_.boards->bangViec(v.pid);
      if (b.ok()) {
        bool co = false;
        for (const auto& row : *b) {
          if (row.slug != v.slug) continue;
          v.viec = row;
          co = true;
        }
        if (!co || !v.viec.hoatDong()) {
          canhGo(v, "đã xong/biến mất");
          continue;
        }
        std::lock_guard lk(mu_);
        auto it = viec_.find(khoa(v.pid, v.slug));
        if (it != viec_.end()) it->second.viec = v.viec;
      }
    }
    const int64_t dp = v.viec.role("dp");
    if (!chay(dp)) {
      canhGo(v, "ĐP không chạy ở máy này");
      continue;
    }
    auto kq = codeCanhQuyet(canhDung(v, now, pin, sac, ogb));
    {
      std::lock_guard lk(mu_);
      auto it = viec_.find(khoa(v.pid, v.slug));
      if (it != viec_.end()) it->second.tt = std::move(kq.tt);
    }
    canhGui(dp, kq.bao);
  }
}

// --- finding and describing a job ---

std::optional<CodeCanh::Nguon> CodeCanh::canhTim(const std::string& slug) {
  auto [rows, tot] = codeCanhBangMay();
  std::optional<Nguon> out;
  for (auto& r : rows) {
    if (r.v.slug != slug) continue;
    if (!out || r.v.hoatDong()) out = r;
  }
  return out;
}

std::pair<bool, std::string> CodeCanh::canhMoTa(const std::string& slug) {
  auto n = canhTim(slug);
  if (!n) return {false, "KHÔNG canh " + slug + " (không thấy việc này trong bảng của máy này)"};
  const std::string k = khoa(n->pid, slug);
  std::optional<canhViec> v;
  bool tat = false;
  {
    std::lock_guard lk(mu_);
    auto it = viec_.find(k);
    if (it != viec_.end()) v = it->second;
    tat = tatTay_.count(k) > 0;
  }
  if (v) {
    std::string s = "đang canh " + slug;
    for (const char* r : kVaiThanhVien) {
      const int64_t id = v->viec.role(r);
      if (id <= 0) continue;
      const bool c = chay(id);
      const char* dau = !c ? "✗dừng" : (doc_.ranh && doc_.ranh(id)) ? "💤" : "✓chạy";
      s += fmt::format(" · {} {} {}", hoaS(r), id, dau);
    }
    int n2 = 0;
    {
      std::lock_guard lk(mu_);
      auto it = viec_.find(k);
      if (it != viec_.end()) {
        for (const auto& [kk, m] : it->second.tt.DaBao) n2 += m.N;
      }
    }
    return {true, s + fmt::format(" · cảnh báo đã gửi: {}", n2)};
  }
  std::string lyDo;
  if (!n->v.hoatDong()) {
    lyDo = "việc đã xong";
  } else if (tat) {
    lyDo = "đã tắt tay (juv code canh " + slug + " bat để bật lại)";
  } else if (chay(n->v.role("dp"))) {
    lyDo = "chưa bật";
  } else {
    lyDo = "ĐP không chạy ở máy này";
  }
  return {false, "KHÔNG canh " + slug + " (lý do: " + lyDo + ")"};
}

// --- routes ---

void CodeCanh::handleCodeCanhTT(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string slug = r.PathValue("slug");
  auto [dang, in] = canhMoTa(slug);
  if (dang) {
    codeCanhTheoBangNen();
  } else {
    codeCanhTheoBang();
    std::tie(dang, in) = canhMoTa(slug);
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"dang", dang}, {"in", in}, {"ok", true}});
}

void CodeCanh::handleCodeCanhAct(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string slug = r.PathValue("slug"), act = r.PathValue("act");
  if (act != "bat" && act != "tat") return writeError(w, 400, "act phải là bat|tat");
  auto n = canhTim(slug);
  if (!n) return writeError(w, 404, "không thấy việc " + slug + " trong bảng của máy này");
  {
    std::lock_guard lk(mu_);
    const std::string k = khoa(n->pid, slug);
    if (act == "tat") {
      tatTay_.insert(k);
      viec_.erase(k);
    } else {
      tatTay_.erase(k);
    }
    canhTatGhiLocked();
  }
  codeCanhTheoBang();
  auto [dang, in] = canhMoTa(slug);
  writeJSON(w, 200, nlohmann::ordered_json{{"dang", dang}, {"in", in}, {"ok", true}});
}

}  // namespace juv::server::codewatch
