// POST /v1/chat/completions: one OpenAI-style endpoint over every engine of
// the machine. The caller is checked before the body is read; the engines
// of the call's chain are tried in turn; the answer names the engine, model
// and account that served, or one code, status and advice says why none did.
#include "internal/server/features/llm/llm_cong.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <filesystem>

#include "internal/agents/catalog.h"
#include "internal/agentwrapper/actlog.h"
#include "internal/auth/cloudcore.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/llm/llm.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/nguon.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/playlist.h"

namespace juv::server {

using llmutil::catTrang;
using llmutil::thuong;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kThanCongToiDa = 64u << 20;
constexpr size_t kCongTraLoiToiDa = 64u << 20;
constexpr auto kSongTin = std::chrono::seconds(2);
constexpr const char* kChuaChay =
    "não AI (CPA) chưa chạy trên máy này — bật não AI trong JUV: Quản lý gói → Addon → cài mục \"LLM\", rồi đăng "
    "nhập một tài khoản AI hoặc dán khoá API";
constexpr const char* kGoAnhKhongDoc =
    "da_go_anh: không nguồn nào trong playlist đọc được ảnh — ảnh đã bỏ, thay bằng chú thích";
constexpr const char* kGoAnhCan =
    "da_go_anh: nguồn đọc ảnh đang cạn/nghỉ — ảnh đã bỏ, thay bằng chú thích, hỏi nguồn chữ";
constexpr const char* kKhongQOX = "máy này không có mô-đun QOX — mở JUV → Chợ, cài QOX (trình duyệt tự động)";
constexpr const char* kKhongOpencode = "máy không có binary opencode";
constexpr const char* kCanKhoa =
    "app ngoài JUV (kể cả chạy trên máy này) phải có khoá: mở JUV → Quản lý gói → Addon → cấp khoá có quyền "
    "\"llm\", gửi header X-Juv-Tool-Key. Thành phần của JUV thì gửi JUV_TOOL_KEY (X-Juv-Tool-Key) hoặc giấy "
    "JUV_CONV_KEY (X-JUV-Conv-Key) có sẵn trong môi trường";
constexpr const char* kDinhKemCam = "tệp này không được đính kèm (tệp cấu hình/khoá của JUV, hoặc chat an toàn)";

bool batDauKhongHoa(const std::string& s, const std::string& p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

int64_t msTu(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::string hex12(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// E-mail addresses shown masked, for outside apps.
std::string cheEmailTrong(const std::string& s) {
  static const RE2 re(R"(([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}))");
  std::string res;
  re2::StringPiece rest(s), m;
  while (RE2::PartialMatch(rest, re, &m)) {
    size_t off = static_cast<size_t>(m.data() - rest.data());
    res.append(rest.data(), off);
    res += cheEmail(std::string(m));
    rest.remove_prefix(off + m.size());
  }
  res.append(rest.data(), rest.size());
  return res;
}

// Paths the gateway never reads for a caller: the host's settings and keys
// and the model proxy's accounts.
bool duongCam(const std::string& real) {
  namespace fs = std::filesystem;
  std::vector<std::string> cam{cpa::configDir(), cpa::cpaAuthDir()};
  if (auto h = cpa::homeDir(); !h.empty()) cam.push_back(h + "/.config/juv");
  for (auto c : cam) {
    if (c.empty()) continue;
    std::error_code ec;
    fs::path r = fs::weakly_canonical(c, ec);
    std::string base = ec ? c : r.string();
    if (real == base || real.rfind(base + "/", 0) == 0) return true;
  }
  return false;
}

// A proxy answer with a 2xx status as the gateway writes it: a stream from
// its first chunk line on, with the gateway's headers; a plain answer kept
// for the engine to read.
class CongDich final : public CPADich {
 public:
  struct DauCong {
    std::function<void(const std::string& model, const std::string& trace)> moDau;
  };
  CongDich(ResponseWriter& w, bool stream, DauCong d) : w_(w), stream_(stream), d_(std::move(d)) {}

  void batDau(int status, const httpc::HeaderList& h, const std::string& model) override {
    status_ = status;
    type_ = httpc::headerValue(h, "Content-Type");
    trace_ = httpc::headerValue(h, "X-Cpa-Trace-Id");
    model_ = model;
    buf_.clear();
    dong_.clear();
    coDau_ = daGui_ = xong_ = tran_ = false;
  }
  bool du(std::string_view piece) override {
    if (!stream_) {
      if (buf_.size() + piece.size() > kCongTraLoiToiDa) {
        tran_ = true;
        return false;
      }
      buf_.append(piece);
      return true;
    }
    theoDong(piece);
    if (daGui_) return gui(piece);
    buf_.append(piece);
    if (!coDau_) return buf_.size() <= kCongTraLoiToiDa;
    moDau();
    std::string out;
    out.swap(buf_);
    return gui(out);
  }
  // Ends a stream that began: one error event when it broke or ended
  // without its end mark.
  bool ketStream(const std::optional<std::string>& cut) {
    if (!daGui_) return false;
    if (cut || !xong_) {
      std::string msg = "luồng trả lời của nhà cung cấp bị đứt giữa chừng";
      if (cut) msg += ": " + *cut;
      nlohmann::json ev{{"error", {{"code", "stream_dut"}, {"message", msg}}}};
      gui("data: " + ev.dump() + "\n\n");
      logx::Printf("[llm-cong] luồng đứt model={} ly_do={}", model_, agentwrapper::LamSachDauRa(msg));
    }
    return true;
  }
  bool daGui() const { return daGui_; }
  bool tran() const { return tran_; }
  const std::string& than() const { return buf_; }
  const std::string& trace() const { return trace_; }

 private:
  void moDau() {
    d_.moDau(model_, trace_);
    if (!type_.empty()) w_.header().Set("Content-Type", type_);
    w_.header().Set("Cache-Control", "no-cache");
    w_.WriteHeader(status_);
    daGui_ = true;
  }
  bool gui(std::string_view data) {
    if (data.empty()) return true;
    return w_.Write(data) == data.size() && w_.Flush();
  }
  void theoDong(std::string_view piece) {
    for (char c : piece) {
      if (c != '\n') {
        if (dong_.size() < 4096) dong_ += c;
        continue;
      }
      if (!dong_.empty() && dong_.back() == '\r') dong_.pop_back();
      std::string t = catTrang(dong_);
      if (!coDau_ && t.rfind("data:", 0) == 0) {
        std::string payload = catTrang(t.substr(5));
        if (!payload.empty() && payload != "[DONE]") {
          auto j = nlohmann::json::parse(payload, nullptr, false);
          if (!(j.is_object() && j.contains("error"))) coDau_ = true;
        }
      }
      if (t == "data: [DONE]" || t == "data:[DONE]") xong_ = true;
      dong_.clear();
    }
  }

  ResponseWriter& w_;
  bool stream_;
  DauCong d_;
  int status_ = 200;
  std::string type_, trace_, model_, buf_, dong_;
  bool coDau_ = false, daGui_ = false, xong_ = false, tran_ = false;
};

}  // namespace

bool laLoopbackThat(const Request& r) {
  if (!clientIsLoopback(r)) return false;
  if (r.header.Has("X-Real-IP") || r.header.Has("X-Forwarded-For")) return false;
  // No relay tunnel on this host: every request comes from the machine's own channel.
  return true;
}

bool LLM::apiSong() {
  {
    std::lock_guard l(songMu_);
    if (songLuc_ && Clock::now() - *songLuc_ < kSongTin) return true;
  }
  bool ok = p_.apiAlive();
  std::lock_guard l(songMu_);
  if (ok)
    songLuc_ = Clock::now();
  else
    songLuc_.reset();
  return ok;
}

void LLM::quenSong() {
  std::lock_guard l(songMu_);
  songLuc_.reset();
}

int64_t LLM::convMediumTuGiay(const Request& r) {
  auto conv = convCuaNguoiGoi(s_, r);
  if (!conv || !s_.core) return 0;
  auto c = s_.core->GetConversation(*conv);
  if (!c.ok()) return 0;
  if (c->AgentID == "keppo-medium") return *conv;
  if (auto e = agents::ExtraByIDKhongGate(c->AgentID); e && e->LaWasm()) return *conv;
  return 0;
}

LLM::NguoiGoi LLM::llmCongDuocGoi(const Request& r, bool daQuaChat, std::optional<KhoaApp>* app) {
  if (daQuaChat) return {"đã qua /api/llm/chat", false, true, ""};
  if (std::string tk = catTrang(r.header.Get("X-Juv-Tool-Key")); !tk.empty()) {
    if (!kiemKhoaTool) return {"", false, false, "khoá không đúng hoặc đã bị thu hồi"};
    KhoaTool k = kiemKhoaTool(r);
    if (!k.choPhep) return {"", false, false, k.lyDo};
    if (app && k.app && !k.id.empty()) *app = KhoaApp{k.id, k.playlist};
    return {k.nhan, k.app, true, ""};
  }
  auto theoGiay = [&](const std::string& pass) -> std::optional<NguoiGoi> {
    std::string key = keyCuaGiay(s_, pass);
    if (key.empty()) return std::nullopt;
    return NguoiGoi{"agent trong JUV #" + key, false, true, ""};
  };
  if (std::string pass = catTrang(r.header.Get("X-JUV-Conv-Key")); !pass.empty()) {
    if (auto n = theoGiay(pass)) return *n;
    return {"", false, false, "giấy thông hành không hợp lệ hoặc phiên đã đóng"};
  }
  if (std::string a = catTrang(r.header.Get("Authorization")); a.size() > 7 && batDauKhongHoa(a, "Bearer ")) {
    if (auto n = theoGiay(catTrang(a.substr(7)))) return *n;
  }
  std::string nhan;
  if (s_.laChuMayGoi(r, &nhan)) return {nhan, false, true, ""};
  return {"", false, false, kCanKhoa};
}

std::optional<LLM::KhoaApp> LLM::khoaAppCua(const NguoiGoi& ng, const std::optional<KhoaApp>& kiem, const Request& r) {
  if (!ng.ngoai) return std::nullopt;
  if (kiem) return kiem;
  return khoaAppNgoai ? khoaAppNgoai(r) : std::nullopt;
}

void LLM::ghiLLMLoi(int64_t chat, int status, const std::string& ma, const std::string& lyDo,
                    const std::string& nguon) {
  if (chat < 1) return;
  try {
    const std::string key = std::to_string(chat) + "|" + ma;
    const auto now = llmLoiNow ? llmLoiNow() : std::chrono::system_clock::now();
    int bo = 0;
    {
      std::lock_guard l(loiMu_);
      auto it = loiMap_.find(key);
      if (it == loiMap_.end()) {
        if (loiMap_.size() > 512) loiMap_.clear();
        it = loiMap_.emplace(key, LoiTrang{}).first;
      } else if (now - it->second.luc < std::chrono::seconds(10)) {
        ++it->second.bo;
        return;
      }
      bo = it->second.bo;
      it->second.luc = now;
      it->second.bo = 0;
    }
    std::string ly = agentwrapper::LamSachDauRa(lyDo);
    if (ly.size() > 200) {
      // The last 200 characters, whole characters only.
      size_t cut = ly.size() - 200;
      while (cut < ly.size() && (static_cast<unsigned char>(ly[cut]) >> 6) == 2) ++cut;
      ly = "…" + ly.substr(cut);
    }
    nlohmann::json f{{"conv_key", std::to_string(chat)}, {"status", status}, {"ma_loi", ma}, {"ly_do", ly}};
    if (!nguon.empty()) f["nguon"] = nguon;
    if (bo > 0) f["bo_lo"] = bo;
    agentwrapper::LogEvent("llm_loi", f);
  } catch (...) {
    // Logging never breaks a call.
  }
}

void LLM::handleLLMCong(ResponseWriter& w, Request& r) { chayCong(w, r, nullptr, false); }

KetQuaEngine LLM::llmChayCPA(const NgCanhLLM& ctx, llmYeuCau& yc, const std::string& engine, ResponseWriter& w,
                             const std::vector<llmThu>& tried, bool ngoai, const std::string& cuuText) {
  KetQuaEngine out;
  std::string loai, nha;
  if (engine == "cpa") {
    loai = "acc";
  } else if (engine == "api") {
    loai = "key";
  } else if (engine.rfind("cpa:", 0) == 0) {
    loai = "acc";
    nha = engine.substr(4);
  } else if (engine.rfind("pl:", 0) == 0) {
    nha = engine;
  } else {
    loai = "key";
    nha = engine;
  }
  if (!apiSong()) {
    out.thu.rc = "tang_khong_co";
    out.thu.lyDo = kChuaChay;
    return out;
  }
  nlohmann::json msgs = yc.msgsCPA();
  // Images on a playlist go only to its members that read them; without
  // such a member they become a note and the text goes on.
  bool tangAnh = false;
  std::string ghiChu;
  if (engine.rfind("pl:", 0) == 0 && msgs.is_array() && std::any_of(msgs.begin(), msgs.end(), [](const auto& m) {
        auto c = m.find("content");
        return c != m.end() && c->is_array() && std::any_of(c->begin(), c->end(), [](const auto& part) {
                 auto t = part.find("type");
                 return part.is_object() && t != part.end() && (*t == "image_url" || *t == "image");
               });
      })) {
    tangAnh = playlists->nguonDocAnh(cpa::tachPL(engine).id);
    if (tangAnh) {
      nha = cpa::ThemCoAnh(engine);
      loai.clear();
    } else {
      ghiChu = kGoAnhKhongDoc;
    }
    msgs = gonAnhChoPlaylist(msgs, tangAnh);
  }
  nlohmann::json body = yc.goi;
  body["messages"] = msgs;
  if (!yc.modelName.empty()) body["model"] = yc.modelName;

  llmDuoc duoc;
  CongDich::DauCong dau;
  dau.moDau = [&](const std::string& model, const std::string& trace) {
    duoc.model = cpa::BoTienTo(model);
    duoc.tienTo = cpa::TienToCua(model);
    duoc.trace = trace;
    duoc.accountDay = emailPhucVu(trace, model);
    duoc.account = cheEmail(duoc.accountDay);
    std::vector<llmThu> t = tried;
    llmThu ok;
    ok.engine = engine;
    ok.rc = "ok";
    t.push_back(ok);
    if (!cuuText.empty()) duoc.canhBao = canhBaoCuu(cuuText, engine, duoc);
    llmDongDauCong(w, engine, duoc);
    if (ngoai) w.header().Del("X-Juv-Llm-Account");
    w.header().Set("X-Juv-Llm-Tried", llmTomTat(t));
  };
  CongDich dich(w, yc.stream, std::move(dau));
  // A rescue run leaves out the members the chat's playlist has paused.
  std::set<std::string> tamDung;
  if (yc.cuu && !yc.plID.empty()) tamDung = playlists->tienToTamDungPL(yc.plID);
  KetQuaLLM kq = llmVongCPA(ctx, body, loai, nha, !yc.modelName.empty(), tamDung.empty() ? nullptr : &tamDung, dich);
  if (tangAnh && !kq.ctxDai && !kq.err && !kq.daTra && (kq.khongCo || kq.canLuot)) {
    // The image readers are spent: ask the text sources, without the images.
    body = yc.goi;
    body["messages"] = gonAnhChoPlaylist(yc.msgsCPA(), false);
    if (!yc.modelName.empty()) body["model"] = yc.modelName;
    ghiChu = kGoAnhCan;
    kq = llmVongCPA(ctx, body, "", engine, !yc.modelName.empty(), tamDung.empty() ? nullptr : &tamDung, dich);
  }

  if (kq.ctxDai) {
    out.thu.rc = "hoi_thoai_qua_dai";
    out.thu.lyDo = "Hội thoại dài quá cửa sổ nguồn «" + kq.nguonDai + "» (" + std::to_string(kq.ctxToken) +
                   " token) — gõ /compact để nén rồi hỏi lại";
    return out;
  }
  if (kq.khongCo && engine.rfind("pl:", 0) == 0) {
    out.thu = llmThuHetPlaylist(engine);
    return out;
  }
  if (kq.khongCo) {
    out.thu.rc = "tang_khong_co";
    if (loai == "key" && !nha.empty())
      out.thu.lyDo = "kho chưa có khoá API của nhà \"" + nha + "\" — dán khoá trong JUV: /config llm";
    else if (loai == "key")
      out.thu.lyDo = "kho chưa có khoá API nào — dán khoá (OpenRouter, Groq…) trong JUV: /config llm";
    else
      out.thu.lyDo = "kho chưa có tài khoản AI nào — đăng nhập tài khoản (Gemini, ChatGPT…) trong JUV: /config llm";
    return out;
  }
  if (kq.err) {
    quenSong();
    if (ctx.het()) {
      out.thu.rc = "het_gio";
      out.thu.lyDo = "hết timeout_s";
    } else {
      out.thu.rc = "tang_khong_co";
      out.thu.lyDo = "không gọi được não AI (CPA): " + *kq.err;
    }
    return out;
  }
  if (kq.daTra) {
    if (yc.stream) {
      if (dich.ketStream(kq.cut)) {
        out.thu.rc = "ok";
        out.thu.lyDo = ghiChu;
        out.daStream = true;
        out.duoc = std::move(duoc);
        return out;
      }
      out.thu.rc = ctx.het() ? "het_gio" : "loi_nha_cung_cap";
      out.thu.lyDo = ctx.het() ? "hết timeout_s" : "luồng trả về rỗng";
      return out;
    }
    if (kq.cut || dich.tran()) {
      out.thu.rc = ctx.het() ? "het_gio" : "loi_nha_cung_cap";
      out.thu.lyDo = ctx.het() ? "hết timeout_s" : "thân trả về không phải JSON chat.completion";
      return out;
    }
    auto j = nlohmann::json::parse(dich.than(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      out.thu.rc = "loi_nha_cung_cap";
      out.thu.lyDo = "thân trả về không phải JSON chat.completion";
      return out;
    }
    const nlohmann::json* first = nullptr;
    if (auto c = j.find("choices"); c != j.end() && c->is_array() && !c->empty() && (*c)[0].is_object())
      first = &(*c)[0];
    if (first && first->value("finish_reason", nlohmann::json()) == "content_filter") {
      out.thu.rc = "tu_choi";
      out.thu.lyDo = "nhà cung cấp chặn nội dung (content_filter)";
      return out;
    }
    std::string text;
    bool coTool = false;
    if (first)
      if (auto m = first->find("message"); m != first->end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end() && c->is_string()) text = c->get<std::string>();
        if (auto t = m->find("tool_calls"); t != m->end() && t->is_array() && !t->empty()) coTool = true;
      }
    // An empty answer is no answer: the chain goes on.
    if (!first || (text.empty() && !coTool)) {
      out.thu.rc = "loi_nha_cung_cap";
      out.thu.lyDo = "nhà cung cấp trả về câu trả lời rỗng";
      return out;
    }
    duoc.than = std::move(j);
    duoc.text = text;
    duoc.model = cpa::BoTienTo(kq.model);
    duoc.tienTo = cpa::TienToCua(kq.model);
    duoc.trace = dich.trace();
    duoc.accountDay = emailPhucVu(duoc.trace, kq.model);
    duoc.account = cheEmail(duoc.accountDay);
    out.thu.rc = "ok";
    out.thu.lyDo = ghiChu;
    out.duoc = std::move(duoc);
    return out;
  }
  PhanLoai pl = phanLoaiLoi(kq.ma, kq.loi);
  if (kq.canLuot && pl.ma != "het_quota" && pl.ma != "rate_limit" && pl.ma != "dang_ban") {
    pl.ma = "het_quota";
    pl.retry = 300;
  }
  if (kq.canLuot && engine.rfind("pl:", 0) == 0) {
    out.thu = llmThuHetPlaylist(engine);
    out.thu.lyDo += " (" + std::to_string(kq.ma) + " " + cpa::shortErr(kq.loi) + ")";
    return out;
  }
  out.thu.rc = pl.ma;
  out.thu.retry = pl.retry;
  out.thu.gioiHan = pl.gioiHan;
  out.thu.lyDo = std::to_string(kq.ma) + " " + cpa::shortErr(kq.loi);
  return out;
}

std::string LLM::emailPhucVu(const std::string& trace, const std::string& model) {
  if (!catTrang(trace).empty())
    if (std::string e = p_.taiKhoanPhucVu(trace); !e.empty()) return e;
  return p_.emailTheoTienTo(cpa::TienToCua(model));
}

void LLM::chayCong(ResponseWriter& w0, Request& r, const nlohmann::json* thanSan, bool daQuaChat) {
  const auto t0 = Clock::now();
  // The call reads the playlists once, however many of its steps look.
  cpa::PLMotLan motLanPL;
  std::optional<KhoaApp> appKiem;
  NguoiGoi ng = llmCongDuocGoi(r, daQuaChat, &appKiem);
  if (!ng.duoc) return llmLoi(w0, 403, "chua_duoc_phep", ng.viSao);
  std::optional<AnTKWriter> an;
  if (ng.ngoai && !dynamic_cast<AnTKWriter*>(&w0)) an.emplace(w0);
  ResponseWriter& w = an ? static_cast<ResponseWriter&>(*an) : w0;

  nlohmann::json body;
  size_t size = 0;
  if (thanSan) {
    body = *thanSan;
    size = body.dump().size();
  } else {
    auto raw = r.ReadAll(kThanCongToiDa);
    if (!raw.ok()) return llmLoi(w, 400, "yeu_cau_sai", "không đọc được thân yêu cầu (trần 64 MB)");
    size = raw->size();
    body = nlohmann::json::parse(*raw, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return llmLoi(w, 400, "yeu_cau_sai", "thân yêu cầu không phải JSON");
  }
  if (size_t n = boAnhCu(body, size); n > 0)
    logx::Printf("[llm-cong] thân {} MB vượt ngưỡng: thay {} ảnh cũ bằng chữ (#1315)", size >> 20, n);
  if (!daQuaChat) {
    std::optional<KhoaApp> app = khoaAppCua(ng, appKiem, r);
    PLKetQua pl = llmPlaylistTuGoi(r, body, ng.ngoai, app ? app->playlist : "");
    if (!pl.ma.empty()) return llmLoi(w, 400, pl.ma, pl.msg);
    llmPlaylistGhiDau(w, pl, app ? app->id : "");
  }

  std::string cvBody;
  if (auto it = body.find("conversation_id"); it != body.end() && it->is_string()) cvBody = *it;
  const bool khongDuoiWeb = body.value("khong_duoi_web", nlohmann::json(false)) == true;

  const bool coEngine = body.contains("engine");
  // Read before the request record takes the gateway's own keys out.
  bool chiDinh = llmChiDinhTuGoi(body) || body.value("stream", nlohmann::json(false)) == true;
  // Named, not bound: the lambdas below capture the record.
  auto doc = docYeuCau(body);
  llmYeuCau& yc = doc.first;
  if (!doc.second.empty()) return llmLoi(w, 400, "yeu_cau_sai", doc.second);

  // A persona chat that names nothing runs on its own playlist.
  if (!coEngine && catTrang(cvBody).empty()) yc.plID = playlistTuGiay(r);
  const int64_t convMed = convMediumTuGiay(r);
  // Per-chat LLM configuration: none on this host yet.
  if (!yc.plID.empty()) {
    if (yc.plID == "pl-preset-opencode") {
      yc.chuoi = {"opencode"};
    } else if (auto web = playlists->webCuaPL(yc.plID); !web.empty()) {
      yc.chuoi = web;
    } else {
      yc.chuoi = chuoiVoiPlaylist(yc.chuoi, yc.plID);
    }
  }
  yc.sessGiay = catTrang(r.header.Get("X-JUV-Conv-Key"));
  yc.sessToolKey = catTrang(r.header.Get("X-Juv-Tool-Key"));
  bool thuanWeb = !yc.chuoi.empty() && std::all_of(yc.chuoi.begin(), yc.chuoi.end(), laWeb);
  yc.webTextTools = thuanWeb && (yc.stream || yc.coTools);
  yc.ocTextTools = yc.chuoi.size() == 1 && yc.chuoi[0] == "opencode" && yc.coTools;
  // A plain call of a caller outside the persona chats, with no web ban,
  // ends in the last-resort chain: the caller's own engines when it named
  // any, then OpenCode and the web engines.
  chiDinh = chiDinh || yc.coTools;
  if (yc.plID.empty() && convMed == 0 && catTrang(cvBody).empty() && !yc.stream && !yc.coTools && !khongDuoiWeb) {
    std::vector<std::string> cua = chiDinh ? yc.chuoi : std::vector<std::string>{};
    yc.chuoi = llmChuoiTool(cua);
    yc.userRong = cua.empty();
    for (const auto& e : yc.chuoi)
      yc.duoi[e] = std::find(cua.begin(), cua.end(), e) == cua.end() &&
                   !(e == "opencode" && std::find(cua.begin(), cua.end(), "pl:pl-preset-opencode") != cua.end());
  }

  if (!yc.dinhKem.empty()) {
    if (ng.ngoai)
      return llmLoi(w, 403, "dinh_kem_chi_noi_bo",
                    "đính kèm (đọc tệp trên đĩa) chỉ dành cho thành phần trong JUV — app ngoài gửi nội dung tệp thẳng "
                    "trong messages");
    if (!laLoopbackThat(r))
      return llmLoi(w, 403, "dinh_kem_chi_loopback",
                    "đính kèm chỉ nhận từ chính máy này (loopback thật, không qua reverse proxy/đường hầm) — gửi nội "
                    "dung tệp thẳng trong messages");
    // A chat in safe mode sends no file of the machine out.
    if (auto conv = convCuaNguoiGoi(s_, r)) {
      auto d = safe_.forConv(*conv);
      if (!d.ok() || d->safe) return llmLoi(w, 403, "dinh_kem_cam", kDinhKemCam);
    }
    auto [tep, tloi] = docTep(yc.dinhKem);
    if (!tloi.empty()) return llmLoi(w, 400, "yeu_cau_sai", tloi);
    for (const auto& t : tep)
      if (duongCam(t.duong)) return llmLoi(w, 403, "dinh_kem_cam", kDinhKemCam);
    yc.tep = std::move(tep);
  }

  NgCanhLLM ctx;
  ctx.han = Clock::now() + std::chrono::duration_cast<Clock::duration>(yc.han);
  ctx.huy = llmHuyThua(r.clientGone);
  ctx.keppoOi = convMed;
  if (convMed > 0)
    ctx.khoaChat = "m" + std::to_string(convMed);
  else if (!yc.sessGiay.empty())
    ctx.khoaChat = "k" + hex12(yc.sessGiay);

  std::vector<llmThu> tried;
  const bool coTepKhongChu = std::any_of(yc.tep.begin(), yc.tep.end(), [](const llmTep& t) { return !t.chu; });
  bool coWeb = false;
  for (const auto& e : yc.chuoi)
    if (laWeb(e) && !(yc.duoi[e] && !yc.userRong) && (yc.webTextTools || (!yc.stream && !yc.coTools))) coWeb = true;
  std::vector<std::string> chay;
  for (const auto& e : yc.chuoi) {
    if (laWeb(e) && yc.stream && !yc.webTextTools) {
      tried.push_back({e, "web_khong_stream", "stream chỉ đi cpa/api", 0, 0, std::nullopt, yc.duoi[e]});
      continue;
    }
    if (laWeb(e) && yc.coTools && !yc.webTextTools) {
      tried.push_back({e, "web_khong_tools", "tools chỉ đi cpa/api", 0, 0, std::nullopt, yc.duoi[e]});
      continue;
    }
    if (coTepKhongChu && !laWeb(e)) {
      if (!coWeb)
        return llmLoi(w, 400, "yeu_cau_sai",
                      "có tệp đính kèm không phải chữ mà chuỗi không có đường web để tải tệp lên");
      tried.push_back({e, "bo_qua", "dinh_kem_khong_phai_chu", 0, 0, std::nullopt, yc.duoi[e]});
      continue;
    }
    chay.push_back(e);
  }

  // The chain; a rescue run (cuuText not empty) marks its answer.
  std::optional<llmDuoc> duocKQ;
  std::string engineUsed;
  const llmThu* ghim = nullptr;
  auto chayChuoi = [&](const std::vector<std::string>& ds, const std::string& cuuText) -> bool {
    yc.cuu = !cuuText.empty();
    for (const auto& e : ds) {
      if (ctx.het()) break;
      // The caller's own request was at fault: no tail engine can do better.
      if (yc.duoi[e] && std::any_of(tried.begin(), tried.end(), [](const llmThu& t) {
            return !t.duoi && (t.rc == "model_khong_co" || t.rc == "prompt_qua_dai");
          }))
        continue;
      const auto t1 = Clock::now();
      KetQuaEngine k;
      if (laWeb(e)) {
        k.thu.rc = "tang_khong_co";
        k.thu.lyDo = kKhongQOX;
      } else if (e == "opencode" || e == "pl:pl-preset-opencode") {
        k.thu.rc = "tang_khong_co";
        k.thu.lyDo = kKhongOpencode;
      } else {
        k = llmChayCPA(ctx, yc, e, w, tried, ng.ngoai, cuuText);
      }
      k.thu.engine = e;
      k.thu.ms = msTu(t1);
      k.thu.duoi = yc.duoi[e];
      if (yc.cuu && k.duoc) k.duoc->canhBao = canhBaoCuu(cuuText, e, *k.duoc);
      if (k.daStream) {
        tried.push_back(k.thu);
        logx::Printf("[llm-cong] ai={} engine_used={} tried={} stream=1 bytes={} ms={}", ng.ai, e, llmTomTat(tried),
                     yc.promptBytes(), msTu(t0));
        return true;
      }
      if (k.duoc && k.thu.rc == "ok") {
        bool laTool = false;
        if (auto c = k.duoc->than.find("choices"); c != k.duoc->than.end() && c->is_array() && !c->empty())
          if (auto m = (*c)[0].find("message"); m != (*c)[0].end() && m->is_object())
            if (auto t = m->find("tool_calls"); t != m->end() && t->is_array() && !t->empty()) laTool = true;
        if (!laTool) {
          auto kt = yc.kiemText(k.duoc->text);
          if (!kt.ma.empty()) {
            k.thu.rc = kt.ma;
            k.thu.lyDo = kt.lyDo;
          } else {
            k.duoc->text = kt.text;
          }
        }
      }
      tried.push_back(k.thu);
      if (k.thu.rc != "ok") {
        // A pinned source that may not fall back ends the call.
        if ((ghim = ghimNguonLoi(tried))) return false;
        continue;
      }
      if (k.duoc) {
        llmWebRRTien(e);
        duocKQ = std::move(k.duoc);
        engineUsed = e;
        return false;
      }
    }
    return false;
  };
  if (chayChuoi(chay, "")) return;

  // Rescue: a persona chat whose chosen source failed runs once more over the
  // whole store, skipping what its playlist has paused.
  if (!duocKQ && !ctx.het() && !ghim && !khongDuoiWeb) {
    if (auto [note, cuu] = canCuuKeppoOi(convMed, tried); cuu) {
      std::vector<std::string> ds;
      for (const char* e : {"cpa", "api"})
        if (std::none_of(tried.begin(), tried.end(), [&](const llmThu& t) { return t.engine == e; })) ds.push_back(e);
      if (chayChuoi(ds, note)) return;
    }
  }

  if (duocKQ) {
    nlohmann::json than = duocKQ->than.is_object() ? std::move(duocKQ->than) : nlohmann::json::object();
    nlohmann::json dsThu = nlohmann::json::array();
    for (const auto& t : tried) {
      nlohmann::json j{{"engine", t.engine}, {"rc", t.rc}, {"ms", t.ms}};
      if (!t.lyDo.empty()) j["ly_do"] = t.lyDo;
      dsThu.push_back(std::move(j));
    }
    than["text"] = duocKQ->text;
    than["engine_used"] = engineUsed;
    than["model_used"] = duocKQ->model;
    than["account"] = ng.ngoai ? "" : duocKQ->account;
    than["engines_tried"] = dsThu;
    than["prompt_bytes"] = yc.promptBytes();
    than["truncated"] = false;
    than["conversation_id"] = duocKQ->convID;
    than["chat_url"] = duocKQ->chatURL;
    than["latency_ms"] = msTu(t0);
    if (!tried.empty() && tried.back().lyDo.rfind("da_go_anh", 0) == 0)
      w.header().Set("X-Juv-Llm-Ghi-Chu", "da_go_anh");
    llmDongDauCong(w, engineUsed, *duocKQ);
    writeJSON(w, 200, than);
    logx::Printf("[llm-cong] ai={} engine_used={} tried={} bytes={} ms={}", ng.ai, engineUsed, llmTomTat(tried),
                 yc.promptBytes(), msTu(t0));
    return;
  }

  // No answer: one code, one status, one advice.
  if (ctx.het() && (tried.empty() || tried.back().rc != "het_gio"))
    tried.push_back({"-", "het_gio", "hết timeout_s trước khi thử hết đường", 0, 0, std::nullopt, false});
  Gop g = gopLoi(tried);
  nlohmann::ordered_json gioiHan = nlohmann::ordered_json::array();
  std::vector<std::string> chiTiet;
  auto sach = [&](const std::string& s) {
    std::string t = agentwrapper::LamSachDauRa(s);
    return ng.ngoai ? cheEmailTrong(t) : t;
  };
  for (auto& t : tried) {
    if (t.gioiHan)
      gioiHan.push_back(nlohmann::ordered_json{{"engine", t.engine},
                                               {"so", t.gioiHan->so},
                                               {"don_vi", t.gioiHan->donVi},
                                               {"nguyen_van", sach(t.gioiHan->nguyenVan)}});
    if (!t.lyDo.empty()) {
      t.lyDo = sach(t.lyDo);
      chiTiet.push_back(t.engine + ": " + t.lyDo);
    }
  }
  if (g.retry > 0 && (g.status == 429 || g.status == 503 || g.ma == "tat_ca_duong_hong"))
    w.header().Set("Retry-After", std::to_string(g.retry));
  std::string msg = llmLoiGoiY(g.ma);
  if (!chiTiet.empty()) {
    std::string d;
    for (const auto& c : chiTiet) d += (d.empty() ? "" : " · ") + c;
    msg += ". Chi tiết: " + d;
  }
  if (canCuuKeppoOi(convMed, tried).second) msg = loiKeppoOiHetNguon(convMed, tried);
  if (const llmThu* gh = ghimNguonLoi(tried)) {
    g.ma = "nguon_ghim_loi";
    msg = loiGhimNguon(*gh);
  }
  if (convMed > 0) {
    std::string d;
    for (const auto& c : chiTiet) d += (d.empty() ? "" : " · ") + c;
    ghiLLMLoi(convMed, g.status, g.ma, d, llmTomTat(tried));
  }
  nlohmann::ordered_json dsThu = nlohmann::ordered_json::array();
  for (const auto& t : tried) dsThu.push_back(thuJSON(t));
  logx::Printf("[llm-cong] ai={} engine_used=- ma_loi={} tried={} bytes={} ms={}", ng.ai, g.ma, llmTomTat(tried),
               yc.promptBytes(), msTu(t0));
  llmLoi(w, g.status, g.ma, msg,
         nlohmann::ordered_json{{"engines_tried", dsThu},
                                {"prompt_bytes", yc.promptBytes()},
                                {"gioi_han", gioiHan},
                                {"latency_ms", msTu(t0)}});
}

}  // namespace juv::server
