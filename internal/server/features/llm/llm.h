// The LLM gateway: the host's own chat route (straight to the local model
// proxy, rotating over the stored accounts and keys, answers passed through
// byte for byte) and the proxy's model list.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpc/httpc.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

// What a gateway call carries besides its body: its deadline, whether its
// client is gone, the chat it serves.
struct NgCanhLLM {
  std::optional<std::chrono::steady_clock::time_point> han;
  std::function<bool()> huy;
  // The chat key of the call's turns ("" for none) and the persona chat id.
  std::string khoaChat;
  int64_t keppoOi = 0;
  bool het() const;
  // Waits d, or less when the call ends first.
  void ngu(std::chrono::milliseconds d) const;
};

// Where the body of a proxy answer with a 2xx status goes, as it arrives.
class CPADich {
 public:
  virtual ~CPADich() = default;
  virtual void batDau(int status, const httpc::HeaderList& headers, const std::string& model) = 0;
  // False ends the transfer (the client is gone).
  virtual bool du(std::string_view piece) = 0;
};

// A client-gone check asked at most once per nhip: the upstream client asks
// it at every turn of its loop, and each ask peeks at the caller's socket.
// Once gone, it stays gone.
std::function<bool()> llmHuyThua(std::function<bool()> gone,
                                 std::chrono::milliseconds nhip = std::chrono::milliseconds(5));

// The outcome of the call loop.
struct KetQuaLLM {
  // The answer went to the sink (status 2xx); cut: it broke after it began.
  bool daTra = false;
  std::optional<std::string> cut;
  std::optional<std::string> err;  // transport error, nothing answered
  bool khongCo = false;            // the named tier has no usable source
  std::string model;
  int ma = 0;
  std::string loi;
  bool canLuot = false;
  bool ctxDai = false;
  std::string nguonDai;
  int ctxToken = 0;
};

// The turn of a call: chat key and whether the request continues a turn.
ModelProxy::LuotHoi llmLuotHoi(const NgCanhLLM& ctx, const nlohmann::json& body);
bool llmTiepLuot(const nlohmann::json& body);
// Marks of the turns the host itself puts into chats for memory work.
bool zidoriLaLuotHost(const std::string& text);
// Seconds to rest a playlist member after a quota error (0: its full rest).
int nghiGiay(const std::string& retryAfter, const std::string& body);
// Nothing was specified: a plain-text, non-streamed request with no model.
bool llmChatChuaChiDinh(const nlohmann::json& body, const std::string& model);
bool llmChatEnginePl(const nlohmann::json& body);
// The larger of a body's "max_tokens" and "max_completion_tokens" (0 for none).
int64_t llmMaxGui(const nlohmann::json& body);
// The output limit a provider's 400 names below what was sent (0 for none).
int64_t hocGioiHanTuLoi(const std::string& body, int64_t daGui);

// The writer of an outside app's call: the serving account's header never
// goes out.
class AnTKWriter final : public ResponseWriter {
 public:
  explicit AnTKWriter(ResponseWriter& w) : w_(w) {}
  httpd::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  bool Flush() override;
  int Status() const override { return w_.Status(); }
  ResponseWriter* Unwrap() override { return &w_; }

 private:
  ResponseWriter& w_;
  bool da_ = false;
};

struct llmYeuCau;
struct llmThu;

// One-shot answers for host features.
struct zidoriLLMTin {
  std::string Role;
  std::string Content;
};
struct zidoriLLMKQ {
  std::string Text;
  std::string Nguon;
  std::string Model;
};
struct zidoriLLMLoi {
  std::string Nguon;
  std::string LyDo;
  std::string text() const;
};
// A reason made safe to show: addresses, e-mail addresses and keys masked,
// white space joined, at most 240 characters.
std::string zidoriLLMGoAnToan(const std::string& text);

// A playlist reference resolved: the engine that names it ("pl:<id>"), its
// id and name, or the refusal.
struct PlaylistKiem {
  std::string engine;
  std::string id;
  std::string ten;
  std::string loi;
  bool web = false;  // refused because it is a web playlist
};
PlaylistKiem llmPlaylistKiem(ModelPlaylists& pls, const std::string& reference);
// The usable playlists for a refusal's text.
std::string llmPlaylistKe();
std::string llmPlaylistKe(ModelPlaylists& pls);
// A playlist name safe to show: no control characters, at most 40 characters.
std::string llmPLTenAnToan(const std::string& name);
struct KetQuaEngine;

class LLM {
 public:
  LLM(Services& s, ModelProxy& proxy, SafeMode& safe = SafeMode::none());
  ~LLM();

  // POST /api/llm/chat and GET /api/llm/models.
  void handleLLMChat(ResponseWriter& w, Request& r);
  void handleLLMModels(ResponseWriter& w, Request& r);

  // POST /v1/chat/completions.
  void handleLLMCong(ResponseWriter& w, Request& r);

  // Set by the composition root: the outside app's key a request carries
  // (its id and bound playlist), and the tool-key guard for the tool "llm".
  struct KhoaApp {
    std::string id;
    std::string playlist;
  };
  std::function<std::optional<KhoaApp>(const Request&)> khoaAppNgoai;
  ModelPlaylists* playlists = &ModelPlaylists::none();
  struct KhoaTool {
    std::string nhan;
    bool app = false;
    bool choPhep = false;
    std::string lyDo;
    // The app key that passed (id "" when the check gives none).
    std::string id;
    std::string playlist;
  };
  std::function<KhoaTool(const Request&)> kiemKhoaTool;
  // The error log's clock.
  std::function<std::chrono::system_clock::time_point()> llmLoiNow;

  // One plain answer through the host's own endpoint, with the host's key.
  std::pair<zidoriLLMKQ, std::optional<zidoriLLMLoi>> llmHoiEngine(const std::string& engine, bool khongWeb,
                                                                   const std::vector<zidoriLLMTin>& tin, int maxTokens,
                                                                   std::chrono::milliseconds limit);
  std::pair<std::string, std::string> zidoriLLMNguonDaPhucVu(const std::string& model, const std::string& engine);
  std::string zidoriLLMNguonKe();
  // The host's own tool key.
  std::function<std::string()> toolKhoaNoiBo;

  // Who calls the gateway.
  struct NguoiGoi {
    std::string ai;
    bool ngoai = false;
    bool duoc = false;
    std::string viSao;
  };
  // app, when given, receives the outside app's key as the check found it.
  NguoiGoi llmCongDuocGoi(const Request& r, bool daQuaChat, std::optional<KhoaApp>* app = nullptr);
  // An outside app's key of a checked caller: the check's own record, else
  // looked up.
  std::optional<KhoaApp> khoaAppCua(const NguoiGoi& ng, const std::optional<KhoaApp>& kiem, const Request& r);
  // The one playlist a call names (id "" when none), or the refusal (ma).
  struct PLKetQua {
    std::string id;
    std::string nguon;
    std::string ma;
    std::string msg;
  };
  PLKetQua llmPlaylistTuGoi(const Request& r, nlohmann::json& body, bool ngoai, const std::string& khoaPlaylist);
  void llmPlaylistGhiDau(ResponseWriter& w, const PLKetQua& kq, const std::string& khoaID);
  // Rescue of a failed chosen source: the pinned source that failed (none:
  // null), its error text, the source label, whether a persona chat gets a
  // rescue run (and its note), the error text when nothing ran.
  const llmThu* ghimNguonLoi(const std::vector<llmThu>& tried);
  std::string loiGhimNguon(const llmThu& t);
  std::string nhanNguonCuu(const std::string& engine);
  std::pair<std::string, bool> canCuuKeppoOi(int64_t convMed, const std::vector<llmThu>& tried);
  std::string loiKeppoOiHetNguon(int64_t convMed, const std::vector<llmThu>& tried);
  // The persona-assistant chat the caller's conversation pass proves, or 0.
  int64_t convMediumTuGiay(const Request& r);
  // That chat's playlist while it still exists, else "".
  std::string playlistTuGiay(const Request& r);
  // The attempt of a playlist engine that found no source to serve.
  llmThu llmThuHetPlaylist(const std::string& engine);
  // The error log of persona-assistant chats, one line per chat and code
  // every ten seconds.
  void ghiLLMLoi(int64_t chat, int status, const std::string& ma, const std::string& lyDo, const std::string& nguon);

  // The call loop over the tier's sources (kind "", "acc", "key"; provider
  // "" or a provider), sending the body's own model when giuModel.
  KetQuaLLM llmVongCPA(const NgCanhLLM& ctx, nlohmann::json& body, const std::string& loai, const std::string& nha,
                       bool giuModel, const std::set<std::string>* tamDung, CPADich& dich);

  // One POST to the proxy's chat completions; a 2xx body goes to dich.
  struct GoiCPA {
    std::optional<std::string> err;
    int status = 0;
    httpc::HeaderList headers;
    std::string loi;  // the error body (at most 64 KiB)
    std::optional<std::string> cut;
  };
  GoiCPA llmGoiCPA(const NgCanhLLM& ctx, const std::string& body, CPADich& dich, const std::string& model);
  std::string llmCPAURL(const std::string& path);
  // A persona chat's proxy body with its source's cap, learned limit and
  // thinking level applied, and the larger maximum it sends.
  std::pair<nlohmann::json, int64_t> apNguonChoGoi(const nlohmann::json& body, const std::string& model);

  // Sets X-Juv-Llm-Model and, when the trace id names an account,
  // X-Juv-Llm-Account; before the status is written.
  void llmDongDau(ResponseWriter& w, const std::string& model, const std::string& trace);

 private:
  // Loopback or the owner's login, then a proven caller; false when answered.
  bool choVao(ResponseWriter& w, Request& r, NguoiGoi* ng = nullptr, std::optional<KhoaApp>* app = nullptr);
  // The endpoint's road; thanSan: a body handed over by the chat route.
  void chayCong(ResponseWriter& w, Request& r, const nlohmann::json* thanSan, bool daQuaChat);
  KetQuaEngine llmChayCPA(const NgCanhLLM& ctx, llmYeuCau& yc, const std::string& engine, ResponseWriter& w,
                          const std::vector<llmThu>& tried, bool ngoai, const std::string& cuuText = "");
  std::string emailPhucVu(const std::string& trace, const std::string& model);
  // The proxy's liveness, trusted for a short while; a failed call clears it.
  bool apiSong();
  void quenSong();

  Services& s_;
  ModelProxy& p_;
  SafeMode& safe_;
  std::mutex songMu_;
  std::optional<std::chrono::steady_clock::time_point> songLuc_;
  struct LoiTrang {
    std::chrono::system_clock::time_point luc{};
    int bo = 0;
  };
  std::mutex loiMu_;
  std::map<std::string, LoiTrang> loiMap_;
  // Warm connections to the proxy.
  httpc::Pool pool_;
};

}  // namespace juv::server
