// The gateway endpoint's request model, engine chains and error vocabulary;
// included by the gateway's own files only (it carries JSON values).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpd/http.h"

namespace juv::server {

// A size limit an attempt hit.
struct GioiHan {
  int64_t so = 0;
  std::string donVi;
  std::string nguyenVan;
};

// One engine attempt.
struct llmThu {
  std::string engine;
  std::string rc;
  std::string lyDo;
  int64_t ms = 0;
  int retry = 0;
  std::optional<GioiHan> gioiHan;
  bool duoi = false;
};

// One attachment read from disk.
struct llmTep {
  std::string duong;
  std::string ten;
  bool chu = false;
  std::string noiDung;
};

// The request of one gateway call.
struct llmYeuCau {
  std::map<std::string, bool> duoi;
  bool userRong = false;
  nlohmann::json goi = nlohmann::json::object();
  nlohmann::json msgs = nlohmann::json::array();
  std::string modelName;
  std::vector<std::string> chuoi;
  std::string chatURL;
  int64_t minChars = 0;
  bool jsonObj = false;
  bool stream = false;
  bool coTools = false;
  bool webTextTools = false;
  bool ocTextTools = false;
  bool juvWeb = false;
  bool juvWebBody = false;
  bool juvWebExplicit = false;
  std::string sessGiay;
  std::string sessToolKey;
  nlohmann::json toolsRaw = nlohmann::json::array();
  std::optional<nlohmann::json> nhet;
  std::vector<std::string> dinhKem;
  std::vector<llmTep> tep;
  std::chrono::nanoseconds han = std::chrono::seconds(300);
  std::string plID;
  bool cuu = false;

  nlohmann::json msgsCPA() const;
  int64_t promptBytes() const;
  // Empty code: the answer passes, and the returned text replaces it.
  struct Kiem {
    std::string ma, lyDo, text;
  };
  Kiem kiemText(const std::string& text) const;
};

// An engine's answer.
struct llmDuoc {
  nlohmann::json than = nlohmann::json::object();
  std::string text;
  std::string model;
  std::string account;
  std::string trace;
  std::string accountDay;
  std::string chatURL;
  std::string convID;
  std::string tienTo;
  int64_t daDung = 0;
  std::string canhBao;
  bool biCat = false;
};

// What one engine run gives back.
struct KetQuaEngine {
  llmThu thu;
  std::optional<llmDuoc> duoc;
  bool daStream = false;  // a streamed answer has been written
};

bool laLoopbackThat(const httpd::Request& r);

// One string or a list of non-blank strings; ok false otherwise.
std::pair<std::vector<std::string>, bool> llmChuoiTu(const nlohmann::json* v);
bool laWeb(const std::string& engine);
bool hopLeEngine(const std::string& name);
struct Chuoi {
  std::vector<std::string> chuoi;
  std::string chatURL;
  std::string loi;
};
Chuoi dungChuoi(const nlohmann::json* engine, const nlohmann::json* group, const std::string& convID,
                const std::string& modelName);
// The request record, or the reading error's text.
std::pair<llmYeuCau, std::string> docYeuCau(nlohmann::json& body);
std::pair<std::vector<llmTep>, std::string> docTep(const std::vector<std::string>& paths);
std::string chuCuaContent(const nlohmann::json& c);
std::string cheEmail(const std::string& s);
std::string llmTomTat(const std::vector<llmThu>& tried);
nlohmann::ordered_json thuJSON(const llmThu& t);
size_t boAnhCu(nlohmann::json& body, size_t size);
void llmDongDauCong(httpd::ResponseWriter& w, const std::string& engine, const llmDuoc& d);
// The web engines' rotation and the last-resort chain.
const std::vector<std::string>& llmWebRR7();
int llmWebRRDoc();
std::vector<std::string> llmWebRRXoay();
void llmWebRRTien(const std::string& engine);
std::vector<std::string> llmChuoiTool(const std::vector<std::string>& cua);
// The chain with its first run of "cpa"/"api" replaced by the playlist
// (filtered to accounts or keys when the run named only one of them).
std::vector<std::string> chuoiVoiPlaylist(const std::vector<std::string>& chuoi, const std::string& id);
// The messages with image parts turned into a note; with giu the last
// message that holds images keeps them.
nlohmann::json gonAnhChoPlaylist(const nlohmann::json& msgs, bool giu);
// Whether the request names a source ("engine", "model_group", "model_name").
bool llmChiDinhTuGoi(const nlohmann::json& body);
// The running-source label of an answer, and the warning of a successful rescue.
std::string llmNhanDangChay(const std::string& engine, const llmDuoc& d);
std::string canhBaoCuu(const std::string& note, const std::string& engine, const llmDuoc& d);

// Errors.
bool laLoiCuaSo(const std::string& body);
struct PhanLoai {
  std::string ma;
  int retry = 0;
  std::optional<GioiHan> gioiHan;
};
PhanLoai phanLoaiLoi(int status, const std::string& body);
struct Gop {
  int status = 0;
  std::string ma;
  int retry = 0;
};
Gop gopLoi(const std::vector<llmThu>& tried);
int llmMaHTTP(const std::string& ma);
std::string llmLoiGoiY(const std::string& ma);
bool laKhongChay(const std::string& rc);
void llmLoi(httpd::ResponseWriter& w, int status, const std::string& ma, const std::string& message,
            const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

}  // namespace juv::server
