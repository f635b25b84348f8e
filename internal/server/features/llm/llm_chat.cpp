// POST /api/llm/chat and GET /api/llm/models: the host's own clients reach
// the model proxy straight, and get its answer as the proxy wrote it.
#include <nlohmann/json.hpp>

#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/llm/llm.h"
#include "internal/server/features/llm/llm_cong.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/nguon.h"
#include "pkg/cpa/paths.h"

namespace juv::server {

using llmutil::catTrang;
using llmutil::thuong;

namespace {

constexpr size_t kThanToiDa = 32u << 20;
constexpr size_t kTraLoiToiDa = 64u << 20;
constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kLoiHetLuot =
    "mọi tài khoản và khoá trong kho đều hết lượt — thêm tài khoản hoặc khoá API ở cấu hình LLM (/config llm)";

bool batDauBang(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A stream line that is a real first chunk: "data:" with a payload that is
// neither blank, nor the end mark, nor an error object.
bool laDongDuLieu(std::string_view line) {
  if (!batDauBang(line, "data:")) return false;
  std::string payload = catTrang(std::string(line.substr(5)));
  if (payload.empty() || payload == "[DONE]") return false;
  auto j = nlohmann::json::parse(payload, nullptr, false);
  return !(j.is_object() && j.contains("error"));
}

// Writes a 2xx proxy answer to the client: a stream from its first chunk
// line on, piece by piece; a plain answer once it has come whole.
class ChatDich final : public CPADich {
 public:
  ChatDich(LLM& g, ResponseWriter& w, bool stream) : g_(g), w_(w), stream_(stream) {}

  void batDau(int status, const httpc::HeaderList& h, const std::string& model) override {
    status_ = status;
    type_ = httpc::headerValue(h, "Content-Type");
    trace_ = httpc::headerValue(h, "X-Cpa-Trace-Id");
    model_ = model;
    if (batDauBang(type_, "text/event-stream")) stream_ = true;
  }

  bool du(std::string_view piece) override {
    if (!stream_) {
      if (buf_.size() + piece.size() > kTraLoiToiDa) {
        tran_ = true;
        return false;
      }
      buf_.append(piece);
      return true;
    }
    theoDong(piece);
    if (daGui_) return gui(piece);
    buf_.append(piece);
    if (!coDau_) return buf_.size() <= kTraLoiToiDa;
    moDau();
    std::string out;
    out.swap(buf_);
    return gui(out);
  }

  // After the loop: the plain answer, or the end of a stream.
  void ket(const std::optional<std::string>& cut) {
    if (!stream_) {
      if (tran_) return writeError(w_, 502, "câu trả lời của não mô hình quá lớn (trần 64 MB)");
      if (cut) return writeError(w_, 502, "não mô hình đóng kết nối giữa câu trả lời: " + *cut);
      moDau();
      w_.Write(buf_);
      return;
    }
    if (!daGui_) return writeError(w_, 502, "não mô hình đóng luồng trả lời trước dòng dữ liệu đầu tiên");
    if (cut || !xong_) {
      std::string msg = "luồng trả lời của não mô hình bị đứt giữa chừng";
      if (cut) msg += ": " + *cut;
      nlohmann::json ev{{"error", {{"code", "stream_dut"}, {"message", msg}}}};
      gui("data: " + ev.dump() + "\n\n");
    }
  }

 private:
  void moDau() {
    g_.llmDongDau(w_, cpa::BoTienTo(model_), trace_);
    if (!type_.empty()) w_.header().Set("Content-Type", type_);
    w_.WriteHeader(status_);
    daGui_ = true;
  }
  bool gui(std::string_view data) {
    if (data.empty()) return true;
    return w_.Write(data) == data.size() && w_.Flush();
  }
  // Follows the stream's lines: its first chunk line and its end mark.
  void theoDong(std::string_view piece) {
    for (char c : piece) {
      if (c != '\n') {
        if (dong_.size() < 4096) dong_ += c;
        continue;
      }
      if (!dong_.empty() && dong_.back() == '\r') dong_.pop_back();
      if (!coDau_ && laDongDuLieu(dong_)) coDau_ = true;
      if (catTrang(dong_) == "data: [DONE]" || catTrang(dong_) == "data:[DONE]") xong_ = true;
      dong_.clear();
    }
  }

  LLM& g_;
  ResponseWriter& w_;
  bool stream_;
  int status_ = 200;
  std::string type_, trace_, model_;
  std::string buf_, dong_;
  bool tran_ = false, daGui_ = false, coDau_ = false, xong_ = false;
};

}  // namespace

bool llmChatEnginePl(const nlohmann::json& body) {
  auto it = body.find("engine");
  if (it == body.end()) return false;
  auto la = [](const nlohmann::json& e) {
    if (!e.is_string()) return false;
    std::string t = catTrang(e.get<std::string>());
    return t.size() >= 3 && t.rfind("pl:", 0) == 0;
  };
  if (it->is_string()) return la(*it);
  if (!it->is_array()) return false;
  for (const auto& e : *it)
    if (!e.is_string()) return false;
  for (const auto& e : *it)
    if (la(e)) return true;
  return false;
}

bool llmChatChuaChiDinh(const nlohmann::json& body, const std::string& model) {
  if (!catTrang(model).empty()) return false;
  if (auto s = body.find("stream"); s != body.end() && s->is_boolean() && s->get<bool>()) return false;
  if (auto t = body.find("tools"); t != body.end() && t->is_array() && !t->empty()) return false;
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || msgs->empty()) return false;
  for (const auto& m : *msgs) {
    if (!m.is_object()) return false;
    auto c = m.find("content");
    if (c == m.end()) return false;
    if (c->is_string()) continue;
    if (!c->is_array()) return false;
    for (const auto& p : *c) {
      if (!p.is_object()) return false;
      auto t = p.find("type");
      if (t == p.end() || t->is_null()) continue;
      if (!t->is_string()) return false;
      std::string ty = t->get<std::string>();
      if (!ty.empty() && ty != "text") return false;
    }
  }
  return true;
}

void AnTKWriter::WriteHeader(int status) {
  if (!da_) {
    da_ = true;
    w_.header().Del("X-Juv-Llm-Account");
  }
  w_.WriteHeader(status);
}

size_t AnTKWriter::Write(std::string_view data) {
  if (!da_) WriteHeader(200);
  return w_.Write(data);
}

bool AnTKWriter::Flush() {
  if (!da_) WriteHeader(200);
  return w_.Flush();
}

LLM::LLM(Services& s, ModelProxy& proxy, SafeMode& safe) : s_(s), p_(proxy), safe_(safe), pool_(16) {}
LLM::~LLM() = default;

bool LLM::choVao(ResponseWriter& w, Request& r, NguoiGoi* ng, std::optional<KhoaApp>* app) {
  if (!clientIsLoopback(r) && !s_.requireAuth(w)) return false;
  // Loopback is no proof: any local program can reach it. The gateway's own
  // caller check decides, so both roads accept the same proofs.
  NguoiGoi n = llmCongDuocGoi(r, false, app);
  if (!n.duoc) {
    tuChoiNguonLa(w);
    return false;
  }
  if (ng) *ng = std::move(n);
  return true;
}

void LLM::llmDongDau(ResponseWriter& w, const std::string& model, const std::string& trace) {
  w.header().Set("X-Juv-Llm-Model", model);
  if (catTrang(trace).empty()) return;
  if (std::string email = p_.taiKhoanPhucVu(trace); !email.empty()) w.header().Set("X-Juv-Llm-Account", email);
}

void LLM::handleLLMModels(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (auto& m : p_.models()) models.push_back(m);
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true}, {"models", std::move(models)}, {"mac_dinh", cpa::kModelMacDinh}});
}

void LLM::handleLLMChat(ResponseWriter& w0, Request& r) {
  NguoiGoi ng;
  std::optional<KhoaApp> appKiem;
  if (!choVao(w0, r, &ng, &appKiem)) return;
  auto raw = r.ReadAll(kThanToiDa);
  if (!raw.ok()) return writeError(w0, 400, "không đọc được thân yêu cầu (trần 32 MB)");
  auto body = nlohmann::json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return writeError(w0, 400, "thân yêu cầu không phải JSON");

  // An outside app never learns which account served it.
  std::optional<KhoaApp> app = khoaAppCua(ng, appKiem, r);
  std::optional<AnTKWriter> an;
  if (app) an.emplace(w0);
  ResponseWriter& w = an ? static_cast<ResponseWriter&>(*an) : w0;

  PLKetQua pl = llmPlaylistTuGoi(r, body, app.has_value(), app ? app->playlist : "");
  if (!pl.ma.empty()) return llmLoi(w, 400, pl.ma, pl.msg);
  llmPlaylistGhiDau(w, pl, app ? app->id : "");
  // A call naming a playlist goes to the gateway endpoint, which answers it.
  if (!pl.id.empty() || llmChatEnginePl(body)) return chayCong(w, r, &body, true);

  std::string model;
  if (auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
  const bool giuModel = r.Query("giu_model") == "1" && !catTrang(model).empty();
  // OpenCode is not on this host: nothing to ask first.

  NgCanhLLM ctx;
  bool stream = false;
  if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) stream = it->get<bool>();
  ChatDich dich(*this, w, stream);
  KetQuaLLM kq = llmVongCPA(ctx, body, "", "", giuModel, nullptr, dich);
  if (kq.err) {
    return writeError(w, 503, "không gọi được não mô hình: " + *kq.err + " — mở Quản lý gói → Addon, cài mục \"LLM\"");
  }
  if (kq.daTra) return dich.ket(kq.cut);
  if (kq.canLuot) {
    // Neither OpenCode nor the web engines are on this host to fall back to.
    return writeError(w, 503, kLoiHetLuot);
  }
  llmDongDau(w, cpa::BoTienTo(kq.model), "");
  w.header().Set("Content-Type", kJSONType);
  w.WriteHeader(kq.ma > 0 ? kq.ma : 502);
  w.Write(kq.loi);
}

}  // namespace juv::server
