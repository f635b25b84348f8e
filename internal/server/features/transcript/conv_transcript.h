// A conversation as questions and answers, read from the agent program's own
// session transcript: the pairing and the attachment markers, apart from the
// route so they can be tested alone.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/juvagent/transcript.h"
#include "internal/server/core/seams.h"

namespace juv::server {

// One file attached to a question ("[Đã upload /path…]").
struct TepDinhKem {
  std::string name;  // base name
  std::string path;  // as written
  std::string kind;  // "image", "audio", "video" or "file"
  bool operator==(const TepDinhKem&) const = default;
};

// One question with the agent's answer to it.
struct TranscriptCap {
  std::string hoi;  // empty for answers before the first question
  std::string dap;
  std::vector<TepDinhKem> tep;
};
nlohmann::ordered_json capJSON(const TranscriptCap& c);

std::string tepKind(const std::string& path);
// The absolute paths of the question's markers, in order.
std::vector<TepDinhKem> tepTrongCau(const std::string& text);
// The turns from the n-th question counted from the end (all of them with
// fewer questions).
std::vector<juvagent::Luot> catTuCauThuN(const std::vector<juvagent::Luot>& luot, int n);
std::vector<TranscriptCap> transcriptGhepCap(const std::vector<juvagent::Luot>& luot);

class Services;

// The transcript route over the shared services.
class Transcript final : public TranscriptPaths {
 public:
  explicit Transcript(Services& svc) : s(svc) {}

  void handleConvTranscript(httpd::ResponseWriter& w, httpd::Request& r);
  // TranscriptPaths: a conversation's transcript.
  NhatKyChat zidoriNhatKyPath(int64_t id) override;

 private:
  Services& s;
};

}  // namespace juv::server
