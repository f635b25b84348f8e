// The call loop over the model proxy: one source per attempt, the next
// source of the tier after quota, fallback models of other owners when
// nothing is pinned, short waits while the proxy loads a new source.
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/server/features/llm/llm.h"
#include "internal/server/features/llm/llm_util.h"
#include "internal/server/tables.h"
#include "pkg/cpa/nguon.h"
#include "pkg/cpa/playlist.h"

namespace juv::server {

using llmutil::catTrang;
using llmutil::thuong;

namespace {

constexpr std::chrono::seconds kGoiToiDa{300};
constexpr size_t kLoiToiDa = 64 * 1024;
constexpr int kSoCho = 12;
constexpr int kSoHoiNhay = 8;
constexpr std::chrono::seconds kCho{1};

// The proxy's ways of saying that a model is not served.
bool laModelKhongCo(const std::string& body) {
  std::string b = thuong(body);
  for (const char* w : {"model_not_found", "model not found", "model_not found", "model not_found", "does not exist",
                        "unknown model", "unknown provider for model", "no such model", "not a valid model"})
    if (b.find(w) != std::string::npos) return true;
  return false;
}

std::string loiRieng(const char* code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// Plain text of a message content.
std::string chuTuNoiDung(const nlohmann::json& c) {
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (!c.is_array()) return out;
  for (const auto& p : c)
    if (p.is_object())
      if (auto t = p.find("text"); t != p.end() && t->is_string() && !t->get<std::string>().empty())
        out += t->get<std::string>() + "\n";
  return out;
}

int64_t soNguyenJSON(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

}  // namespace

int64_t llmMaxGui(const nlohmann::json& body) {
  int64_t a = 0, b = 0;
  if (auto it = body.find("max_tokens"); it != body.end()) a = soNguyenJSON(*it);
  if (auto it = body.find("max_completion_tokens"); it != body.end()) b = soNguyenJSON(*it);
  return std::max<int64_t>({a, b, 0});
}

std::pair<nlohmann::json, int64_t> LLM::apNguonChoGoi(const nlohmann::json& body, const std::string& model) {
  nlohmann::json out = body;
  const std::string tt = cpa::TienToCua(model);
  if (tt.empty()) return {out, llmMaxGui(out)};
  const ModelProxy::CaiDatNguon c = p_.caiDatNguon(tt);
  const int64_t xin = llmMaxGui(body);
  int64_t tran = std::max(xin, c.maxTokens);
  if (c.gioiHan > 0 && c.gioiHan < tran) tran = c.gioiHan;
  if (tran > 0 && tran != xin)
    out[out.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens"] = tran;
  if (!c.thinking.empty()) {
    auto t = p_.thongTinNguon(tt);
    if (t.co) {
      auto f = nlohmann::json::parse(p_.thinkingThamSo(t.nha, t.model, t.base, c.thinking), nullptr, false);
      if (f.is_object())
        for (auto& [k, v] : f.items()) out[k] = v;
    }
  }
  return {out, llmMaxGui(out)};
}

int64_t hocGioiHanTuLoi(const std::string& body, int64_t daGui) {
  const std::string b = thuong(body);
  if (b.find("max_") == std::string::npos && b.find("output tokens") == std::string::npos) return 0;
  for (const RE2* re : reLLMHocGioiHan()) {
    std::string so;
    if (!RE2::PartialMatch(body, *re, &so)) continue;
    int64_t n = std::stoll(so);
    if (n >= 1024 && n <= 1048576 && n < daGui) return n;
  }
  return 0;
}

std::function<bool()> llmHuyThua(std::function<bool()> gone, std::chrono::milliseconds nhip) {
  if (!gone) return gone;
  struct Thua {
    std::function<bool()> gone;
    std::atomic<bool> da{false};
    std::atomic<std::chrono::steady_clock::rep> luc{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
  };
  auto t = std::make_shared<Thua>();
  t->gone = std::move(gone);
  const auto nhipRep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(nhip).count();
  return [t, nhipRep] {
    if (t->da) return true;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto truoc = t->luc.load();
    if (truoc != std::numeric_limits<std::chrono::steady_clock::rep>::min() && now - truoc < nhipRep) return false;
    t->luc = now;
    if (!t->gone()) return false;
    t->da = true;
    return true;
  };
}

bool NgCanhLLM::het() const {
  if (huy && huy()) return true;
  return han && std::chrono::steady_clock::now() >= *han;
}

void NgCanhLLM::ngu(std::chrono::milliseconds d) const {
  // Short slices, so a gone client or a deadline ends the wait early.
  auto end = std::chrono::steady_clock::now() + d;
  while (!het()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
}

bool zidoriLaLuotHost(const std::string& text) {
  for (const char* m : {"Đợt-chắt-id:", "Đợt-chắt-snap-id:", ";dot_chat_id=", ";dot_snap_id=", "[ZIDOri]",
                        "Tắt chế độ juvmem tự động", "Việc phụ, làm nhanh rồi quay lại"})
    if (text.find(m) != std::string::npos) return true;
  return false;
}

bool llmTiepLuot(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || msgs->empty()) return false;
  const auto& last = msgs->back();
  if (!last.is_object()) return false;
  std::string role = last.value("role", nlohmann::json()).is_string() ? last["role"].get<std::string>() : "";
  if (role == "tool" || role == "function") return true;
  if (role == "assistant") {
    auto tc = last.find("tool_calls");
    return tc != last.end() && tc->is_array() && !tc->empty();
  }
  if (role == "user") {
    auto c = last.find("content");
    return c != last.end() && zidoriLaLuotHost(chuTuNoiDung(*c));
  }
  return false;
}

ModelProxy::LuotHoi llmLuotHoi(const NgCanhLLM& ctx, const nlohmann::json& body) {
  if (ctx.khoaChat.empty()) return {};
  return {ctx.khoaChat, llmTiepLuot(body)};
}

int nghiGiay(const std::string& retryAfter, const std::string& body) {
  std::string t = catTrang(retryAfter);
  if (!t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int v = std::stoi(t);
    if (v > 0) return v;
  }
  std::string b = thuong(body);
  for (const char* w :
       {"per day", "perday", "per-day", "per_day", "daily", "exhausted", "insufficient_quota", "billing", "credit"})
    if (b.find(w) != std::string::npos) return 0;
  return 60;
}

std::string LLM::llmCPAURL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(p_.port()) + path; }

LLM::GoiCPA LLM::llmGoiCPA(const NgCanhLLM& ctx, const std::string& body, CPADich& dich, const std::string& model) {
  GoiCPA out;
  httpc::Request rq;
  rq.method = "POST";
  rq.url = llmCPAURL("/v1/chat/completions");
  rq.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + p_.clientKey()}};
  rq.body = body;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kGoiToiDa);
  if (ctx.han) {
    // Rounded up, and a little past: a transfer cut by its own timer must find
    // the call's deadline passed, so the attempt reads as the deadline's.
    limit = std::chrono::ceil<std::chrono::milliseconds>(*ctx.han - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(5);
    if (limit.count() <= 0) limit = std::chrono::milliseconds(1);
  }
  rq.timeout = limit;
  rq.cap = kLoiToiDa;
  rq.atCap = httpc::AtCap::Stop;
  rq.pool = &pool_;
  if (ctx.huy) rq.cancelled = ctx.huy;
  rq.onHead = [&](int status, const httpc::HeaderList& h) {
    out.status = status;
    out.headers = h;
    if (status < 200 || status > 299) return false;
    dich.batDau(status, h, model);
    return true;
  };
  rq.onPiece = [&](std::string_view piece) { return dich.du(piece); };
  auto fin = p_.batDauYeuCau();
  auto r = httpc::Perform(rq);
  fin();
  if (!r.ok()) {
    out.err = r.error().msg;
    return out;
  }
  out.status = r->status;
  out.headers = r->headers;
  if (r->cut) out.cut = r->cut->msg;
  if (!r->streamed) out.loi = std::move(r->body);
  return out;
}

KetQuaLLM LLM::llmVongCPA(const NgCanhLLM& ctx, nlohmann::json& body, const std::string& loai, const std::string& nha,
                          bool giuModel, const std::set<std::string>* tamDung, CPADich& dich) {
  KetQuaLLM kq;
  std::string ghim;
  if (auto it = body.find("model"); it != body.end() && it->is_string()) ghim = it->get<std::string>();
  const bool tang = !loai.empty() || !nha.empty();
  const std::string locModel = giuModel && tang ? ghim : "";
  ModelProxy::TapSong song;
  const ModelProxy::TapSong* songP = nullptr;
  if (!locModel.empty()) {
    song = p_.tapTienTo();
    songP = &song;
  }
  const ModelProxy::LuotHoi luot = llmLuotHoi(ctx, body);
  std::string mTV = p_.xoay(loai, nha, locModel, songP, luot).model;
  if (tamDung && tamDung->count(cpa::TienToCua(mTV))) mTV = p_.nhayBoQua(loai, nha, *tamDung, luot.chat).model;
  if (tang && mTV.empty()) {
    kq.khongCo = true;
    return kq;
  }

  std::string dau;
  if (giuModel && tang)
    dau = cpa::DoiModel(mTV, ghim);
  else if (giuModel)
    dau = ghim;
  else if (!mTV.empty())
    dau = mTV;
  else if (!catTrang(ghim).empty())
    dau = ghim;
  else
    dau = p_.modelHienTai();
  std::vector<std::string> thu{dau};
  if (mTV.empty() && !giuModel)
    for (auto& m : p_.chuoiDuPhong(dau)) thu.push_back(m);
  // The tier's other members a quota error may jump to, counted at the first
  // such error (a call that is answered at once never needs it).
  std::optional<int> conNhayCo;
  auto conNhay = [&]() -> int& {
    if (!conNhayCo) conNhayCo = giuModel && !tang ? 0 : p_.soThanhVien(loai, nha, locModel, songP) - 1;
    return *conNhayCo;
  };
  int conCho = kSoCho;
  const std::set<std::string> dungYen = tamDung ? *tamDung : std::set<std::string>{};
  std::set<std::string> boQua = dungYen;
  std::set<std::string> daHoc;  // models whose output limit this call learned

  // The next source of the tier not skipped, with a model to send.
  auto nhay = [&]() -> std::string {
    for (int i = 0; i < kSoHoiNhay; ++i) {
      auto c = p_.nhayBoQua(loai, nha, boQua, luot.chat);
      if (c.model.empty()) return "";
      if (giuModel && tang) return cpa::DoiModel(c.model, ghim);
      std::string tt = cpa::TienToCua(c.model);
      if (!cpa::BoTienTo(c.model).empty() && (tt.empty() || c.model.size() > tt.size() + 1)) return c.model;
      if (tt.empty()) return "";
      boQua.insert(tt);
    }
    return "";
  };

  for (size_t i = 0; i < thu.size(); ++i) {
    const std::string m = thu[i];
    body["model"] = m;
    // A persona chat's call carries its source's cap and thinking level.
    int64_t daGui = 0;
    std::string gui;
    if (ctx.keppoOi > 0) {
      auto [b, mx] = apNguonChoGoi(body, m);
      gui = b.dump();
      daGui = mx;
    } else {
      gui = body.dump();
    }
    GoiCPA g = llmGoiCPA(ctx, gui, dich, m);
    if (g.err) {
      kq = {};
      kq.err = g.err;
      kq.model = m;
      return kq;
    }
    p_.ghiLanCuoi(m, g.status);
    if (g.status <= 299) {
      if (i > 0 && mTV.empty()) (void)p_.datModel(m);
      kq = {};
      kq.daTra = true;
      kq.cut = g.cut;
      kq.model = m;
      return kq;
    }
    kq = {};
    kq.model = m;
    kq.ma = g.status;
    kq.loi = g.loi;
    const std::string tt = cpa::TienToCua(m);
    if (ctx.keppoOi > 0 && g.status == 400 && !daHoc.count(m) && daGui > 0 && !tt.empty()) {
      if (int64_t n = hocGioiHanTuLoi(g.loi, daGui); n > 0 && p_.hocGioiHanNguon(tt, n)) {
        daHoc.insert(m);
        --i;  // the same model again, under the learned limit
        continue;
      }
    }
    const bool chuaNap = g.loi.find("unknown provider for model") != std::string::npos;
    if (!tt.empty() && (g.status == 400 || g.status == 404) && laModelKhongCo(g.loi)) {
      if (p_.dangApModel()) {
        kq.ma = 503;
        kq.loi = loiRieng("dang_ap_model", "đang áp model mới cho khoá vào engine — thử lại sau vài giây");
        return kq;
      }
      boQua.insert(tt);
      if (auto n = nhay(); !n.empty()) {
        thu.insert(thu.begin() + static_cast<long>(i) + 1, n);
        continue;
      }
      if (chuaNap && !ctx.het() && conCho > 0) {
        auto s = p_.tapTienTo();
        if (!s.empty()) {
          bool du = std::all_of(boQua.begin(), boQua.end(), [&](const std::string& p) { return s.count(p) > 0; });
          if (du || conCho <= 8) conCho = 0;
        }
      }
      if (chuaNap && conCho > 0 && !ctx.het()) {
        ctx.ngu(kCho);
        boQua = dungYen;
        if (auto n = nhay(); !n.empty()) {
          --conCho;
          thu.insert(thu.begin() + static_cast<long>(i) + 1, n);
          continue;
        }
      }
      kq.ma = 404;
      kq.loi = loiRieng("model_not_found", "Không tài khoản nào đang nhận model " +
                                               (ghim.empty() ? cpa::BoTienTo(m) : ghim) +
                                               " — chọn model khác hoặc đổi nguồn");
      return kq;
    }
    if (chuaNap && conCho > 0 && !ctx.het()) {
      ctx.ngu(kCho);
      --conCho;
      --i;  // the same model again
      continue;
    }
    if (cpa::HetLuotHTTP(g.status, g.loi)) {
      kq.canLuot = true;
      int& con = conNhay();  // counted before the member's rest is marked
      // A playlist member out of quota rests there for a while.
      if (nha.rfind("pl:", 0) == 0 && !tt.empty())
        p_.danhDauNghiPL(cpa::IDPL(nha), tt, nghiGiay(httpc::headerValue(g.headers, "Retry-After"), g.loi));
      if (con <= 0) continue;
      --con;
      if (auto n = nhay(); !n.empty()) thu.insert(thu.begin() + static_cast<long>(i) + 1, n);
      continue;
    }
    return kq;
  }
  return kq;
}

}  // namespace juv::server
