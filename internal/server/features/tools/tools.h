// The outside tools: the table of the twelve tools with readiness and install
// guidance, the registered tool paths (tools-path.json) and the plug-in
// environment built from them, the installs of the pinned media programs,
// and the tool gateway POST /api/tool/{ma...}.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

struct ToolMon {
  std::string Ma, Ten, Quan, MoTa, Cai, Duong, LoiCai, Goi;
  std::function<bool()> San;
  bool HeThong = false;
  std::string Anh;
  bool An = false;
};

struct ToolsSeams {
  ToolKeyCheck* keys = nullptr;
  ModelProxy* proxy = nullptr;
  const ToolEngines* engines = nullptr;
};

// One file to fetch from its mirrors, with its pinned digest.
struct FfTep {
  std::vector<std::string> URLs;
  std::string SHA256;
};

// "tools-path.json" of the configuration folder ("" without one).
std::string toolsDuongTep();
std::map<std::string, std::string> toolsDuongDangKy();
bool toolsDuongChay(const std::string& path);
// The registered path of code when it runs, else name on PATH.
std::optional<std::string> timLenh(const std::string& code, const std::string& name);
Status toolsDuongGhi(const std::string& code, const std::string& path);
// The plug-in environment with the registered tools' folders in front of PATH.
std::vector<std::string> toolsEnvMoDun(std::vector<std::string> env);
std::string loiCaiTool(const std::string& prog, const std::string& code, const std::string& hint);

class Tools final : public ToolCatalog {
 public:
  Tools(Services& s, ToolsSeams seams);

  void handleToolsList(ResponseWriter& w, Request& r);
  void handleToolsInstall(ResponseWriter& w, Request& r);
  void handleToolsDuong(ResponseWriter& w, Request& r);
  void handleMediaCai(ResponseWriter& w, Request& r);
  void handleVideodlCai(ResponseWriter& w, Request& r);
  void handleToolGoi(ResponseWriter& w, Request& r);

  std::vector<ToolMon> toolsBang() const;
  std::optional<ToolMon> toolTheoMa(const std::string& code) const;
  bool has(const std::string& code) const override { return toolTheoMa(code).has_value(); }

  struct AiGoi {
    std::string nhan;
    bool choPhep = false;
    std::string lyDo;
  };
  AiGoi toolAiGoi(const Request& r, const std::string& code);

  struct MediaKQ {
    std::string ffmpeg, ffprobe;
    bool daTai = false;
    std::string err;
  };
  MediaKQ mediaCai(const std::vector<FfTep>& files);
  struct VideodlKQ {
    std::string ytdlp;
    bool daTai = false;
    std::string err;
  };
  VideodlKQ videodlCai(const std::vector<std::string>& mirrors, const std::string& sha256);

 private:
  // Loopback callers, or others with the owner signed in; false when answered.
  bool choVao(ResponseWriter& w, Request& r);
  // toolsDuongGhi, then a new plug-in environment generation.
  Status ghiDuong(const std::string& code, const std::string& path);

  Services& s_;
  ToolsSeams seams_;
  std::mutex mediaKhoa_, videodlKhoa_;
};

// The pinned downloads of this platform, from the build's pin table and the
// mirror hosts of the settings.
std::vector<FfTep> ffmpegNguon();
FfTep videodlNguon();
std::optional<std::string> ffprobeCanh(const std::string& ffmpeg);
Status ffGiaiNen(const std::string& zip, const std::string& folder);

}  // namespace juv::server
