#include "cloud/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cloud/crypto.h"
#include "cloud/safemod.h"
#include "cloud/tunnel.h"
#include "internal/server/features/codewatch/decide.h"

namespace juv::cloud {

namespace {

constexpr size_t kBodyMax = 16 * 1024 * 1024 + 1;
// A code asked for by state is held back this long so that the browser,
// which brings it to the host's callback at once, redeems it first.
constexpr int64_t kStateGrace = 10;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS codes (
  code_hash TEXT PRIMARY KEY, state TEXT NOT NULL, challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, issued INTEGER NOT NULL, expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS codes_state ON codes(state);
CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, cwd TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, agent_id TEXT NOT NULL, title TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '', session_cwd TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL,
  last_prompt_at INTEGER NOT NULL DEFAULT 0, position INTEGER NOT NULL DEFAULT 0,
  model_tier TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS settings (id INTEGER PRIMARY KEY CHECK (id = 1), doc TEXT NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS prompts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, conversation_id INTEGER NOT NULL,
  agent_id TEXT NOT NULL, prompt TEXT NOT NULL, at TEXT NOT NULL, source TEXT, voice_chat TEXT);
CREATE TABLE IF NOT EXISTS prompt_texts (name TEXT PRIMARY KEY, text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS project_trees (device_id TEXT PRIMARY KEY, tree TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS juvcode_boards (project_id INTEGER PRIMARY KEY, viec TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS canh_mau (id INTEGER PRIMARY KEY CHECK (id = 1), mau TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS chan_man_hinh (id INTEGER PRIMARY KEY CHECK (id = 1), text TEXT NOT NULL,
  format TEXT NOT NULL, ttl INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agent_chat_status (
  conv_key TEXT PRIMARY KEY, state TEXT NOT NULL, origin TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS chat_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, group_id TEXT NOT NULL, source_key TEXT NOT NULL, target_key TEXT NOT NULL,
  direction TEXT NOT NULL, prompt TEXT NOT NULL, result TEXT NOT NULL, status TEXT NOT NULL, job_id TEXT NOT NULL,
  require_lead_answer INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chat_log_group ON chat_log(group_id, id);
CREATE TABLE IF NOT EXISTS chat_groups (
  group_id TEXT PRIMARY KEY, lead_key TEXT NOT NULL, members TEXT NOT NULL, password_hash TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS deliveries (
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, target_key TEXT NOT NULL, prompt TEXT NOT NULL,
  created_at INTEGER NOT NULL, applied_at INTEGER);
CREATE INDEX IF NOT EXISTS deliveries_device ON deliveries(device_id, applied_at);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, from_conv INTEGER NOT NULL, to_conv INTEGER NOT NULL,
  to_token TEXT NOT NULL DEFAULT '', title TEXT NOT NULL, detail TEXT NOT NULL, status TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS task_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, from_conv INTEGER NOT NULL, message TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS task_logs_task ON task_logs(task_id, id);
CREATE TABLE IF NOT EXISTS remote_relays (
  token TEXT PRIMARY KEY, device_id TEXT NOT NULL, conv_id TEXT NOT NULL, collab TEXT NOT NULL,
  max_wait_sec INTEGER NOT NULL, enabled INTEGER NOT NULL, device_name TEXT NOT NULL, agent_label TEXT NOT NULL,
  conv_title TEXT NOT NULL, project_name TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS remote_relays_conv ON remote_relays(device_id, conv_id);
CREATE TABLE IF NOT EXISTS cloud_secrets (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS remote_prompts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, device_id TEXT NOT NULL, from_conv TEXT NOT NULL,
  to_token TEXT NOT NULL, prompt TEXT NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS debug_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL,
  created_at INTEGER NOT NULL);
)sql";

// Named prompts a fresh store starts with; the owner may replace them.
const std::pair<const char*, const char*> kSeedPrompts[] = {
    {"juv_help_chat",
     "juv chat — trò chuyện giữa các cuộc hội thoại trên máy này.\n"
     "  {{JUV_BIN}} chat <mã hội thoại> <nội dung>   gửi nội dung sang hội thoại đó\n"
     "  {{JUV_BIN}} chat gan-phien                   gắn phiên hiện tại\n"
     "  {{JUV_BIN}} chat trang-thai                  xem trạng thái\n"
     "  {{JUV_BIN}} chat where                       hội thoại này là mã nào\n"
     "Hướng dẫn này do máy chủ cục bộ juv-cloud phục vụ."},
    {"juv_skill_main",
     "# Dòng lệnh JUV\n"
     "{{JUV_BIN}} vừa là host vừa là dòng lệnh: với một lệnh, nó làm việc với host đang chạy trên máy này\n"
     "qua HTTP loopback. Trong một cuộc chat, host đặt JUV_CONV_KEY và JUV_PORT để nhận ra cuộc chat;\n"
     "ngoài cuộc chat, tệp ~/.config/juv/ui_nonce của chủ máy cho biết người gọi.\n"
     "\n"
     "### Danh sách lệnh\n"
     "  {{JUV_BIN}} --version                              phiên bản của chương trình\n"
     "  {{JUV_BIN}} help                                   hướng dẫn này\n"
     "  {{JUV_BIN}} api <GET|POST> <đường dẫn> ['<json>' | @tệp.json | -]\n"
     "                                                     gọi API của host, ví dụ: {{JUV_BIN}} api get api/ping\n"
     "  {{JUV_BIN}} tools                                  các công cụ addon khai trên máy này\n"
     "  {{JUV_BIN}} <lệnh> --help                          hướng dẫn riêng của một lệnh\n"
     "\n"
     "Hướng dẫn này do máy chủ cục bộ juv-cloud phục vụ."},
};

const std::string kNotFound = R"({"error":"không có"})";

Answer jsonAnswer(int status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}
Answer errorAnswer(int status, const std::string& msg) { return jsonAnswer(status, json{{"error", msg}}); }
Answer notFound() { return {404, kNotFound}; }
Answer okAnswer() { return jsonAnswer(200, json{{"ok", true}}); }

// One entry per agent of the host's setup screen.
json agentSpawnSpec() {
  struct Row {
    const char* id;
    const char* install;  // "" when there is no one-line install
    const char* readme;
  };
  static const Row rows[] = {
      {"claude", "npm install -g @anthropic-ai/claude-code", "https://docs.anthropic.com/en/docs/claude-code"},
      {"codex", "npm install -g @openai/codex", "https://github.com/openai/codex"},
      {"cursor", "curl https://cursor.com/install -fsS | bash", "https://docs.cursor.com/cli"},
      {"kiro", "", "https://kiro.dev/docs/cli/"},
      {"opencode", "npm install -g opencode-ai", "https://opencode.ai/docs/"},
      {"antigravity", "", ""},
      {"grok", "", ""},
      {"hermes", "", ""},
  };
  json agents = json::object();
  for (const auto& r : rows) {
    json e{{"test", json::array({"--version"})}};
    if (*r.install) e["install"] = {{"linux", r.install}};
    if (*r.readme) e["readme_url"] = r.readme;
    agents[r.id] = std::move(e);
  }
  return json{{"agents", std::move(agents)}};
}

void write(httpd::ResponseWriter& w, const Answer& a) {
  w.header().Set("Content-Type", a.contentType);
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(a.status);
  w.Write(a.body);
}

// A JSON object body; an empty body is an empty object.
std::optional<json> objectBody(const std::string& body) {
  if (body.empty()) return json::object();
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string textField(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<int64_t> intField(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<int64_t> parseID(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::stoll(s);
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One value of an application/x-www-form-urlencoded body.
std::string formValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = httpd::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = httpd::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    return v ? *v : "";
  }
  return "";
}

std::string bearerOf(const httpd::Request& r) {
  std::string h = r.header.Get("Authorization");
  const std::string pre = "Bearer ";
  return h.size() > pre.size() && h.compare(0, pre.size(), pre) == 0 ? h.substr(pre.size()) : "";
}

// Host names a page of this machine may be reached by (guards against a
// name rebound to 127.0.0.1 by another site).
// The whole value must be one of those names, with at most a port of digits:
// "127.0.0.1:1@evil.example" names another host to every other reader.
bool loopbackHost(const std::string& host) {
  size_t colon = host.find(':');
  std::string name = colon == std::string::npos ? host : host.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  if (colon == std::string::npos) return true;
  // An empty port is allowed in a Host value and means the default.
  std::string port = host.substr(colon + 1);
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return port.empty() || std::stoi(port) <= 65535;
}

// The form post came from this service's own page.
bool sameOrigin(const httpd::Request& r) {
  std::string self = "http://" + r.host;
  std::string origin = r.header.Get("Origin");
  if (!origin.empty()) return origin == self;
  std::string ref = r.header.Get("Referer");
  return ref.compare(0, self.size() + 1, self + "/") == 0;
}

json projectRow(const Row& r) {
  return json{{"id", asInt(r[0])}, {"name", asText(r[1])}, {"cwd", asText(r[2])}, {"created", asInt(r[3])}};
}

const char* const kConvCols =
    "id, project_id, agent_id, title, session_id, session_cwd, created, last_prompt_at, position, model_tier";

json convRow(const Row& r) {
  return json{{"id", asInt(r[0])},         {"project_id", asInt(r[1])},     {"agent_id", asText(r[2])},
              {"title", asText(r[3])},     {"session_id", asText(r[4])},    {"session_cwd", asText(r[5])},
              {"created", asInt(r[6])},    {"last_prompt_at", asInt(r[7])}, {"position", asInt(r[8])},
              {"model_tier", asText(r[9])}};
}

std::string htmlPage(const std::string& title, const std::string& inner) {
  return fmt::format(R"(<!doctype html>
<html lang="vi"><head><meta charset="utf-8"><title>{}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{{font-family:system-ui,sans-serif;display:flex;justify-content:center;margin-top:15vh}}
main{{max-width:26rem;text-align:center}}button{{font-size:1.1rem;padding:.6rem 2rem;cursor:pointer}}</style>
</head><body><main>{}</main></body></html>
)",
                     httpd::HTMLEscape(title), inner);
}

void writePage(httpd::ResponseWriter& w, int status, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Frame-Options", "DENY");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Not "no-referrer": a browser then sends "Origin: null" with the sign-in
  // form, and the same-origin check refuses the owner's own click.
  w.header().Set("Referrer-Policy", "same-origin");
  w.header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; "
                 "form-action 'self' http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'");
  w.WriteHeader(status);
  w.Write(html);
}

std::string ownerName() {
  const char* u = std::getenv("USER");
  return u && *u ? u : "Chủ máy";
}

}  // namespace

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::Open(const std::string& dbPath, std::function<int64_t()> now,
                                               SafemodKey key) {
  std::unique_ptr<Service> s(new Service());
  auto db = Db::Open(dbPath);
  if (!db.ok()) return db.error();
  s->db_ = std::move(*db);
  s->now_ = now ? std::move(now) : [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  if (Status st = s->migrate(); !st.ok()) return st.error();
  s->safemod_ = std::make_unique<Safemod>(*s->db_, s->now_, key.path, key.kid);
  return s;
}

Status Service::migrate() {
  auto l = db_->Lock();
  std::string schema = std::string(kSchema) + Safemod::schema();
  size_t start = 0;
  while (start < schema.size()) {
    size_t end = schema.find(';', start);
    if (end == std::string::npos) break;
    std::string stmt = schema.substr(start, end - start);
    start = end + 1;
    if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
    if (Status st = db_->Run(stmt, {}); !st.ok()) return Err("lược đồ: " + st.error().msg);
  }
  for (const auto& [name, text] : kSeedPrompts)
    if (Status st = db_->Run("INSERT OR IGNORE INTO prompt_texts(name, text) VALUES(?, ?)", {name, text}); !st.ok())
      return st;
  return Status::Ok();
}

json Service::owner() const { return json{{"id", "owner"}, {"name", ownerName()}, {"roles", json::array({"owner"})}}; }

// --- sign-in ---------------------------------------------------------------

Result<AuthorizeAsk> Service::checkAuthorize(const httpd::Request& r) {
  if (r.Query("response_type") != "code") return Err("response_type phải là code");
  if (r.Query("client_id").empty()) return Err("thiếu client_id");
  if (r.Query("code_challenge_method") != "S256") return Err("chỉ nhận code_challenge_method S256");
  std::string challenge = r.Query("code_challenge");
  if (challenge.size() != 43) return Err("code_challenge không hợp lệ");
  std::string state = r.Query("state");
  if (state.empty() || state.size() > 256) return Err("state không hợp lệ");
  std::string redirect = r.Query("redirect_uri");
  if (!redirectAllowed(redirect)) return Err("redirect_uri không được phép");
  return AuthorizeAsk{redirect, state, challenge};
}

Result<std::string> Service::IssueCode(const AuthorizeAsk& ask) {
  auto code = randomSecret(32);
  if (!code) return Err("không lấy được số ngẫu nhiên");
  int64_t t = now();
  auto l = db_->Lock();
  // Old codes are of no use to anyone; keep the table small.
  (void)db_->Run("DELETE FROM codes WHERE expires < ?", {t - 24 * 3600});
  Status st =
      db_->Run("INSERT INTO codes(code_hash, state, challenge, redirect_uri, issued, expires) VALUES(?, ?, ?, ?, ?, ?)",
               {sha256Hex(*code), ask.state, ask.challenge, ask.redirectURI, t, t + kCodeTTL});
  if (!st.ok()) return st.error();
  return *code;
}

Answer Service::Token(const std::string& body) {
  auto j = objectBody(body);
  if (!j || body.empty()) return errorAnswer(400, "invalid_request");
  if (textField(*j, "grant_type") != "authorization_code") return errorAnswer(400, "unsupported_grant_type");
  std::string code = textField(*j, "code"), state = textField(*j, "state");
  std::string verifier = textField(*j, "code_verifier"), redirect = textField(*j, "redirect_uri");
  if (code.empty() && state.empty()) return errorAnswer(400, "invalid_request");
  int64_t t = now();
  auto l = db_->Lock();
  auto rows = code.empty() ? db_->Query(
                                 "SELECT code_hash, challenge, redirect_uri, issued, expires, used FROM codes "
                                 "WHERE state = ? ORDER BY issued DESC LIMIT 1",
                                 {state})
                           : db_->Query(
                                 "SELECT code_hash, challenge, redirect_uri, issued, expires, used FROM codes "
                                 "WHERE code_hash = ?",
                                 {sha256Hex(code)});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return code.empty() ? errorAnswer(404, "chưa có mã") : errorAnswer(400, "invalid_grant");
  const Row& r = rows->front();
  if (code.empty() && asInt(r[5]) == 0 && t < asInt(r[3]) + kStateGrace && t <= asInt(r[4]))
    return errorAnswer(404, "chưa có mã");
  // Spent by the first attempt, right or wrong: a code cannot be guessed at.
  if (Status st = db_->Run("UPDATE codes SET used = 1 WHERE code_hash = ? AND used = 0", {asText(r[0])}); !st.ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  if (db_->Changes() != 1) return errorAnswer(400, "invalid_grant");
  if (t > asInt(r[4])) return errorAnswer(400, "invalid_grant");
  if (redirect != asText(r[2]) || !pkceMatches(verifier, asText(r[1]))) return errorAnswer(400, "invalid_grant");
  auto token = randomSecret(32);
  if (!token) return errorAnswer(500, "không lấy được số ngẫu nhiên");
  (void)db_->Run("DELETE FROM tokens WHERE expires < ?", {t});
  if (!db_->Run("INSERT INTO tokens(hash, expires) VALUES(?, ?)", {sha256Hex(*token), t + kTokenTTL}).ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(
      200, json{{"access_token", *token}, {"token_type", "Bearer"}, {"expires_in", kTokenTTL}, {"user", owner()}});
}

bool Service::TokenValid(const std::string& token) {
  if (token.empty()) return false;
  auto rows = db_->Query("SELECT expires FROM tokens WHERE hash = ?", {sha256Hex(token)});
  return rows.ok() && !rows->empty() && now() < asInt(rows->front()[0]);
}

void Service::authorizePage(httpd::ResponseWriter& w, httpd::Request& r) {
  auto ask = checkAuthorize(r);
  if (!ask.ok()) {
    writePage(w, 400,
              htmlPage("Không đăng nhập được",
                       "<h1>Không đăng nhập được</h1><p>" + httpd::HTMLEscape(ask.error().msg) + "</p>"));
    return;
  }
  auto csrf = randomSecret(32);
  if (!csrf) {
    writePage(w, 500, htmlPage("Lỗi", "<p>không lấy được số ngẫu nhiên</p>"));
    return;
  }
  {
    std::lock_guard l(pagesMu_);
    int64_t t = now();
    std::erase_if(pages_, [t](const auto& kv) { return kv.second.second < t; });
    pages_[*csrf] = {*ask, t + kPageTTL};
  }
  std::string inner = fmt::format(
      "<h1>Đăng nhập JUV</h1><p>Đăng nhập ứng dụng trên máy này bằng tài khoản chủ máy <b>{}</b>.</p>"
      "<form method=\"post\" action=\"/app/authorize\"><input type=\"hidden\" name=\"csrf\" value=\"{}\">"
      "<button type=\"submit\">Đăng nhập</button></form>",
      httpd::HTMLEscape(ownerName()), *csrf);
  writePage(w, 200, htmlPage("Đăng nhập JUV", inner));
}

void Service::authorizeConfirm(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!sameOrigin(r)) {
    writePage(w, 403, htmlPage("Bị từ chối", "<p>Yêu cầu không đến từ trang đăng nhập này.</p>"));
    return;
  }
  auto body = r.ReadAll(4096);
  std::string csrf;
  if (body.ok()) csrf = formValue(*body, "csrf");
  std::optional<AuthorizeAsk> ask;
  {
    std::lock_guard l(pagesMu_);
    auto it = csrf.empty() ? pages_.end() : pages_.find(csrf);
    if (it != pages_.end()) {
      if (it->second.second >= now()) ask = it->second.first;
      pages_.erase(it);
    }
  }
  if (!ask) {
    writePage(w, 403, htmlPage("Bị từ chối", "<p>Trang đăng nhập đã hết hạn — mở lại từ ứng dụng.</p>"));
    return;
  }
  auto code = IssueCode(*ask);
  if (!code.ok()) {
    writePage(w, 500, htmlPage("Lỗi", "<p>Không tạo được mã đăng nhập.</p>"));
    return;
  }
  httpd::Redirect(w, r, ask->redirectURI + "?code=" + queryEscape(*code) + "&state=" + queryEscape(ask->state), 303);
}

// --- settings ----------------------------------------------------------------

Answer Service::GetSettings() {
  auto rows = db_->Query("SELECT doc, updated_at FROM settings WHERE id = 1", {});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json doc = json::object();
  int64_t v = 0;
  if (!rows->empty()) {
    doc = json::parse(asText(rows->front()[0]), nullptr, false);
    if (!doc.is_object()) doc = json::object();
    v = asInt(rows->front()[1]);
  }
  doc["updated_at"] = v;
  return jsonAnswer(200, doc);
}

Answer Service::PutSettings(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "cấu hình không phải JSON object");
  std::optional<int64_t> base = intField(*j, "base_version");
  j->erase("base_version");
  j->erase("updated_at");
  auto l = db_->Lock();
  auto cur = GetSettings();
  if (cur.status != 200) return cur;
  json curDoc = json::parse(cur.body);
  int64_t curV = curDoc["updated_at"].get<int64_t>();
  // A write made from an older copy than the stored one would undo another
  // writer's change: it is refused with the current document.
  if (base && *base != curV)
    return jsonAnswer(409, json{{"error", "settings_conflict"}, {"settings", curDoc}, {"updated_at", curV}});
  int64_t v = std::max(now() * 1000, curV + 1);
  Status st = db_->Run(
      "INSERT INTO settings(id, doc, updated_at) VALUES(1, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET doc = excluded.doc, updated_at = excluded.updated_at",
      {j->dump(-1, ' ', false, json::error_handler_t::replace), v});
  if (!st.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  (*j)["updated_at"] = v;
  return jsonAnswer(200, *j);
}

// --- projects and conversations ------------------------------------------------

Answer Service::listProjects() {
  auto rows = db_->Query("SELECT id, name, cwd, created FROM projects ORDER BY id", {});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& r : *rows) list.push_back(projectRow(r));
  return jsonAnswer(200, json{{"projects", list}});
}

Answer Service::createProject(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  auto l = db_->Lock();
  if (!db_->Run("INSERT INTO projects(name, cwd, created) VALUES(?, ?, ?)",
                {textField(*j, "name"), textField(*j, "cwd"), now()})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return project("GET", db_->LastID(), "");
}

Answer Service::project(const std::string& method, int64_t id, const std::string& body) {
  auto l = db_->Lock();
  auto rows = db_->Query("SELECT id, name, cwd, created FROM projects WHERE id = ?", {id});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return notFound();
  if (method == "GET") return jsonAnswer(200, projectRow(rows->front()));
  if (method == "DELETE") {
    if (!db_->Run("DELETE FROM conversations WHERE project_id = ?", {id}).ok() ||
        !db_->Run("DELETE FROM projects WHERE id = ?", {id}).ok())
      return errorAnswer(500, "lỗi kho dữ liệu");
    return okAnswer();
  }
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  for (const char* k : {"name", "cwd"})
    if (j->contains(k) && (*j)[k].is_string())
      if (!db_->Run(fmt::format("UPDATE projects SET {} = ? WHERE id = ?", k), {(*j)[k].get<std::string>(), id}).ok())
        return errorAnswer(500, "lỗi kho dữ liệu");
  return project("GET", id, "");
}

Answer Service::listConversations(const httpd::Request& r) {
  std::string sql = fmt::format("SELECT {} FROM conversations", kConvCols);
  std::vector<Value> vals;
  if (r.HasQuery("project")) {
    auto pid = parseID(r.Query("project"));
    if (!pid) return jsonAnswer(200, json{{"conversations", json::array()}});
    sql += " WHERE project_id = ?";
    vals.emplace_back(*pid);
  }
  auto rows = db_->Query(sql + " ORDER BY position, id", vals);
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& row : *rows) list.push_back(convRow(row));
  return jsonAnswer(200, json{{"conversations", list}});
}

Answer Service::createConversation(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  int64_t pid = intField(*j, "project_id").value_or(0);
  auto l = db_->Lock();
  auto p = db_->Query("SELECT id FROM projects WHERE id = ?", {pid});
  if (!p.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (p->empty()) return notFound();
  if (!db_->Run("INSERT INTO conversations(project_id, agent_id, title, created) VALUES(?, ?, ?, ?)",
                {pid, textField(*j, "agent_id"), textField(*j, "title"), now()})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return conversation("GET", db_->LastID(), "");
}

Answer Service::reorder(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  auto ids = j->find("ids");
  if (ids == j->end() || ids->is_null()) return okAnswer();
  if (!ids->is_array()) return errorAnswer(400, "ids phải là mảng");
  auto l = db_->Lock();
  int64_t pos = 1;
  for (const auto& id : *ids) {
    if (!id.is_number_integer()) return errorAnswer(400, "ids phải là số");
    if (!db_->Run("UPDATE conversations SET position = ? WHERE id = ?", {pos++, id.get<int64_t>()}).ok())
      return errorAnswer(500, "lỗi kho dữ liệu");
  }
  return okAnswer();
}

Answer Service::conversation(const std::string& method, int64_t id, const std::string& body) {
  auto l = db_->Lock();
  auto rows = db_->Query(fmt::format("SELECT {} FROM conversations WHERE id = ?", kConvCols), {id});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return notFound();
  if (method == "GET") return jsonAnswer(200, convRow(rows->front()));
  if (method == "DELETE") {
    if (!db_->Run("DELETE FROM conversations WHERE id = ?", {id}).ok()) return errorAnswer(500, "lỗi kho dữ liệu");
    return okAnswer();
  }
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  for (const char* k : {"title", "session_id", "session_cwd", "model_tier"})
    if (j->contains(k) && (*j)[k].is_string())
      if (!db_->Run(fmt::format("UPDATE conversations SET {} = ? WHERE id = ?", k), {(*j)[k].get<std::string>(), id})
               .ok())
        return errorAnswer(500, "lỗi kho dữ liệu");
  return conversation("GET", id, "");
}

// --- prompt history and named prompts --------------------------------------------

Answer Service::listPrompts(const std::string& convQuery, const std::string& limitQuery) {
  // With a chat or a limit the newest come first (the answer capture asks for
  // a chat's latest prompt); the whole history keeps its order.
  std::string q = "SELECT id, project_id, conversation_id, agent_id, prompt, at, source, voice_chat FROM prompts";
  std::vector<Value> args;
  const auto conv = parseID(convQuery);
  const auto limit = parseID(limitQuery);
  if (conv) {
    q += " WHERE conversation_id = ?";
    args.emplace_back(*conv);
  }
  if (conv || limit) {
    q += " ORDER BY id DESC";
    if (limit && *limit > 0) {
      q += " LIMIT ?";
      args.emplace_back(*limit);
    }
  } else {
    q += " ORDER BY id";
  }
  auto rows = db_->Query(q, args);
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& r : *rows) {
    json rec{{"id", asInt(r[0])},        {"project_id", asInt(r[1])}, {"conversation_id", asInt(r[2])},
             {"agent_id", asText(r[3])}, {"prompt", asText(r[4])},    {"at", asText(r[5])}};
    for (auto [i, key] : {std::pair{6, "source"}, std::pair{7, "voice_chat"}})
      if (std::holds_alternative<std::string>(r[i])) rec[key] = json::parse(asText(r[i]), nullptr, false);
    list.push_back(std::move(rec));
  }
  return jsonAnswer(200, json{{"prompts", list}});
}

Answer Service::savePrompt(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  int64_t conv = intField(*j, "conversation_id").value_or(0);
  std::string prompt = textField(*j, "prompt");
  if (conv == 0 || prompt.empty()) return errorAnswer(400, "thiếu conversation_id hoặc prompt");
  auto opt = [&](const char* k) -> Value {
    auto it = j->find(k);
    if (it == j->end()) return nullptr;
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
  };
  auto l = db_->Lock();
  if (!db_->Run("INSERT INTO prompts(project_id, conversation_id, agent_id, prompt, at, source, voice_chat) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)",
                {intField(*j, "project_id").value_or(0), conv, textField(*j, "agent_id"), prompt, textField(*j, "at"),
                 opt("source"), opt("voice_chat")})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  int64_t id = db_->LastID();
  (void)db_->Run("UPDATE conversations SET last_prompt_at = ? WHERE id = ?", {now(), conv});
  return jsonAnswer(200, json{{"id", id}});
}

Answer Service::namedPrompt(const std::string& name) {
  auto rows = db_->Query("SELECT text FROM prompt_texts WHERE name = ?", {name});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return notFound();
  return {200, asText(rows->front()[0]), "text/plain; charset=utf-8"};
}

Answer Service::setNamedPrompt(const std::string& name, const std::string& body) {
  if (name.empty()) return notFound();
  if (!db_->Run("INSERT INTO prompt_texts(name, text) VALUES(?, ?) "
                "ON CONFLICT(name) DO UPDATE SET text = excluded.text",
                {name, body})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return okAnswer();
}

// --- project-manager trees, one per device ----------------------------------------

Answer Service::projectTree(const httpd::Request& r) {
  const std::string dev = r.Query("device_id");
  if (dev.empty()) return errorAnswer(400, "thiếu device_id");
  auto rows = db_->Query("SELECT tree FROM project_trees WHERE device_id = ?", {dev});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  // A device that never saved a tree gets an empty one of its own.
  if (rows->empty()) return jsonAnswer(200, json{{"device_id", dev}});
  return {200, asText(rows->front()[0])};
}

Answer Service::setProjectTree(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  std::string dev = textField(*j, "device_id");
  if (dev.empty()) return errorAnswer(400, "thiếu device_id");
  if (!db_->Run("INSERT INTO project_trees(device_id, tree) VALUES(?, ?) "
                "ON CONFLICT(device_id) DO UPDATE SET tree = excluded.tree",
                {dev, j->dump(-1, ' ', false, json::error_handler_t::replace)})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return okAnswer();
}

// --- coding-team job boards -----------------------------------------------------------

Answer Service::juvcodeBoard(const httpd::Request& r) {
  auto pid = parseID(r.Query("project"));
  if (!pid) return errorAnswer(400, "thiếu project");
  auto rows = db_->Query("SELECT viec FROM juvcode_boards WHERE project_id = ?", {*pid});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json viec = json::array();
  if (!rows->empty()) viec = json::parse(asText(rows->front()[0]), nullptr, false);
  if (!viec.is_array()) viec = json::array();
  // Ended jobs only when asked for all of them.
  if (r.Query("xong") != "tat_ca") {
    json live = json::array();
    for (auto& v : viec) {
      std::string st = v.is_object() && v.contains("hien_trang") && v["hien_trang"].is_string()
                           ? v["hien_trang"].get<std::string>()
                           : "";
      if (st != "xong" && st != "cu") live.push_back(v);
    }
    viec = std::move(live);
  }
  return jsonAnswer(200, json{{"viec", viec}});
}

Answer Service::setJuvcodeBoard(const httpd::Request& r, const std::string& body) {
  auto pid = parseID(r.Query("project"));
  if (!pid) return errorAnswer(400, "thiếu project");
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  auto it = j->find("viec");
  if (it == j->end() || !it->is_array()) return errorAnswer(400, "viec phải là mảng");
  for (const auto& v : *it)
    if (!v.is_object()) return errorAnswer(400, "mỗi việc phải là object");
  if (!db_->Run("INSERT INTO juvcode_boards(project_id, viec) VALUES(?, ?) "
                "ON CONFLICT(project_id) DO UPDATE SET viec = excluded.viec",
                {*pid, it->dump(-1, ' ', false, json::error_handler_t::replace)})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return okAnswer();
}

// --- the code watch's screen patterns -------------------------------------------------

// The stored list, or the built-in rows until the owner edits it (an empty
// list would switch every pattern warning off).
Answer Service::canhMau() {
  auto rows = db_->Query("SELECT mau FROM canh_mau WHERE id = 1", {});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json mau = json(server::codewatch::canhMauMacDinhHang());
  if (!rows->empty()) {
    json saved = json::parse(asText(rows->front()[0]), nullptr, false);
    if (saved.is_array()) mau = std::move(saved);
  }
  return jsonAnswer(200, json{{"ok", true}, {"mau", mau}});
}

Answer Service::setCanhMau(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  auto it = j->find("mau");
  if (it == j->end() || !it->is_array()) return errorAnswer(400, "mau phải là mảng");
  for (const auto& v : *it)
    if (!v.is_object()) return errorAnswer(400, "mỗi mẫu phải là object");
  if (!db_->Run("INSERT INTO canh_mau(id, mau) VALUES(1, ?) ON CONFLICT(id) DO UPDATE SET mau = excluded.mau",
                {it->dump(-1, ' ', false, json::error_handler_t::replace)})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(200, json{{"ok", true}, {"mau", *it}});
}

// --- terminal footer line ------------------------------------------------------------

namespace {
// What the owner's cloud shows under every conversation until the owner sets
// another line (an empty text takes the line away).
constexpr const char* kChanMacDinh = "**JUV** · đám mây cục bộ";
constexpr const char* kChanKieuMacDinh = "md";
constexpr int64_t kChanTTLMacDinh = 300;
}  // namespace

Answer Service::chanManHinh() {
  auto rows = db_->Query("SELECT text, format, ttl FROM chan_man_hinh WHERE id = 1", {});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json j = {{"text", kChanMacDinh}, {"ttl", kChanTTLMacDinh}, {"format", kChanKieuMacDinh}};
  if (!rows->empty()) {
    const auto& row = rows->front();
    j = {{"text", asText(row[0])}, {"ttl", asInt(row[2])}, {"format", asText(row[1])}};
  }
  if (j["text"].get<std::string>().empty()) return Answer{204, "", "application/json; charset=utf-8"};
  return jsonAnswer(200, j);
}

Answer Service::setChanManHinh(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  auto text = j->find("text");
  if (text == j->end() || !text->is_string()) return errorAnswer(400, "text phải là chuỗi");
  std::string format = kChanKieuMacDinh;
  if (auto f = j->find("format"); f != j->end()) {
    if (!f->is_string()) return errorAnswer(400, "format phải là chuỗi");
    format = f->get<std::string>();
  }
  int64_t ttl = kChanTTLMacDinh;
  if (auto t = j->find("ttl"); t != j->end()) {
    if (!t->is_number_integer()) return errorAnswer(400, "ttl phải là số nguyên");
    ttl = t->get<int64_t>();
  }
  if (!db_->Run("INSERT INTO chan_man_hinh(id, text, format, ttl) VALUES(1, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                "text = excluded.text, format = excluded.format, ttl = excluded.ttl",
                {text->get<std::string>(), format, ttl})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return chanManHinh();
}

// --- agent chat status ---------------------------------------------------------------

Answer Service::setAgentChatStatus(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string key = textField(*j, "conv_key"), state = textField(*j, "state");
  if (key.empty()) return errorAnswer(400, "thiếu conv_key");
  if (state != "busy" && state != "free") return errorAnswer(400, "state phải là busy hoặc free");
  if (!db_->Run("INSERT INTO agent_chat_status(conv_key, state, origin, updated_at) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(conv_key) DO UPDATE SET state = excluded.state, origin = excluded.origin, "
                "updated_at = excluded.updated_at",
                {key, state, textField(*j, "from"), now_()})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return okAnswer();
}

Result<std::optional<std::pair<std::string, std::string>>> Service::AgentChatStatus(const std::string& convKey) {
  auto rows = db_->Query("SELECT state, origin FROM agent_chat_status WHERE conv_key = ?", {convKey});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<std::pair<std::string, std::string>>{};
  return std::optional<std::pair<std::string, std::string>>{
      std::pair{asText(rows->front()[0]), asText(rows->front()[1])}};
}

// --- agent chat: the groups' log, registrations, says and share-chat deliveries ---

namespace {
constexpr int kLogDefault = 50;
constexpr int kLogMax = 500;

// The device part of a "<device>:<conversation>" key; "" when it is none.
std::string deviceOfKey(const std::string& key) {
  auto colon = key.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string dev = key.substr(0, colon);
  while (!dev.empty() && dev.back() == ' ') dev.pop_back();
  while (!dev.empty() && dev.front() == ' ') dev.erase(dev.begin());
  return dev;
}
}  // namespace

Answer Service::appendLog(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  if (textField(*j, "group_id").empty()) return errorAnswer(400, "thiếu group_id");
  Status st = addLog(textField(*j, "group_id"), textField(*j, "source_key"), textField(*j, "target_key"),
                     textField(*j, "direction"), textField(*j, "prompt"), textField(*j, "result"),
                     textField(*j, "status"), textField(*j, "job_id"), intField(*j, "require_lead_answer").value_or(0));
  if (!st.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(200, json{{"ok", true}, {"id", db_->LastID()}});
}

Status Service::addLog(const std::string& group, const std::string& source, const std::string& target,
                       const std::string& direction, const std::string& prompt, const std::string& result,
                       const std::string& status, const std::string& job, int64_t requireLead) {
  return db_->Run(
      "INSERT INTO chat_log(group_id, source_key, target_key, direction, prompt, result, status, job_id, "
      "require_lead_answer, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {group, source, target, direction, prompt, result, status, job, requireLead, now()});
}

Answer Service::listLog(const httpd::Request& r) {
  int64_t limit = kLogDefault;
  if (auto n = parseID(r.Query("limit")); n && *n > 0) limit = std::min<int64_t>(*n, kLogMax);
  const std::string group = r.Query("group_id");
  // The newest entries, oldest first.
  auto rows = db_->Query(
      "SELECT * FROM (SELECT id, group_id, source_key, target_key, direction, prompt, result, status, job_id, "
      "require_lead_answer, created_at FROM chat_log WHERE (? = '' OR group_id = ?) ORDER BY id DESC LIMIT ?) "
      "ORDER BY id",
      {group, group, limit});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& x : *rows) {
    json e{{"id", asInt(x[0])},          {"group_id", asText(x[1])},  {"source_key", asText(x[2])},
           {"target_key", asText(x[3])}, {"direction", asText(x[4])}, {"prompt", asText(x[5])},
           {"result", asText(x[6])},     {"status", asText(x[7])},    {"created_at", asInt(x[10])}};
    if (!asText(x[8]).empty()) e["job_id"] = asText(x[8]);
    if (asInt(x[9]) > 0) e["require_lead_answer"] = asInt(x[9]);
    list.push_back(std::move(e));
  }
  return jsonAnswer(200, json{{"entries", list}});
}

Answer Service::registerGroup(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string group = textField(*j, "group_id");
  if (group.empty()) return errorAnswer(400, "thiếu group_id");
  json members = json::array();
  if (auto it = j->find("members"); it != j->end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) members.push_back(m);
  // Only a hash of the password is kept.
  const std::string pw = textField(*j, "password");
  if (!db_->Run("INSERT INTO chat_groups(group_id, lead_key, members, password_hash, done) VALUES(?, ?, ?, ?, 0) "
                "ON CONFLICT(group_id) DO UPDATE SET lead_key = excluded.lead_key, members = excluded.members, "
                "password_hash = excluded.password_hash",
                {group, textField(*j, "lead_key"), members.dump(), pw.empty() ? std::string() : sha256Hex(pw)})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return okAnswer();
}

Answer Service::say(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string group = textField(*j, "group_id"), from = textField(*j, "from"), to = textField(*j, "to");
  if (group.empty() || to.empty()) return errorAnswer(400, "thiếu group_id hoặc to");
  auto l = db_->Lock();
  auto rows = db_->Query("SELECT password_hash FROM chat_groups WHERE group_id = ?", {group});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return errorAnswer(404, "không có nhóm này");
  const std::string want = asText(rows->front()[0]);
  if (!want.empty() && !sameSecret(sha256Hex(textField(*j, "password")), want))
    return errorAnswer(403, "sai mật khẩu nhóm");
  std::string type = textField(*j, "type");
  if (type.empty()) type = "report";
  const std::string full = textField(*j, "full_report");
  const std::string shortReport = textField(*j, "short_report");
  if (!addLog(group, from, to, type, full.empty() ? shortReport : full, "", "say", "", 0).ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  if (type == "task") {
    const std::string dev = deviceOfKey(to);
    if (dev.empty()) return errorAnswer(400, "to không phải khoá chat");
    if (!db_->Run("INSERT INTO deliveries(device_id, target_key, prompt, created_at) VALUES(?, ?, ?, ?)",
                  {dev, to, full.empty() ? shortReport : full, now()})
             .ok())
      return errorAnswer(500, "lỗi kho dữ liệu");
  }
  return okAnswer();
}

Answer Service::groupDone(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string group = textField(*j, "group_id");
  if (group.empty()) return errorAnswer(400, "thiếu group_id");
  auto it = j->find("done");
  const bool done = it != j->end() && it->is_boolean() && it->get<bool>();
  if (!db_->Run("UPDATE chat_groups SET done = ? WHERE group_id = ?", {int64_t{done ? 1 : 0}, group}).ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  if (db_->Changes() == 0) return errorAnswer(404, "không có nhóm này");
  return okAnswer();
}

Answer Service::createDelivery(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string key = textField(*j, "target_key"), prompt = textField(*j, "prompt");
  const std::string dev = deviceOfKey(key);
  if (dev.empty() || prompt.empty()) return errorAnswer(400, "thiếu target_key hoặc prompt");
  auto l = db_->Lock();
  if (!db_->Run("INSERT INTO deliveries(device_id, target_key, prompt, created_at) VALUES(?, ?, ?, ?)",
                {dev, key, prompt, now()})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(200, json{{"ok", true}, {"id", std::to_string(db_->LastID())}});
}

// Every open delivery of the device, marked applied as it is handed out.
Answer Service::claimDeliveries(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string dev = textField(*j, "device_id");
  if (dev.empty()) return errorAnswer(400, "thiếu device_id");
  auto l = db_->Lock();
  auto rows = db_->Query(
      "SELECT id, target_key, prompt FROM deliveries WHERE device_id = ? AND applied_at IS NULL ORDER BY id", {dev});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& x : *rows) {
    if (!db_->Run("UPDATE deliveries SET applied_at = ? WHERE id = ?", {now(), asInt(x[0])}).ok())
      return errorAnswer(500, "lỗi kho dữ liệu");
    list.push_back(json{{"id", std::to_string(asInt(x[0]))}, {"target_key", asText(x[1])}, {"prompt", asText(x[2])}});
  }
  return jsonAnswer(200, json{{"deliveries", list}});
}

// --- chat tasks: the record one chat hands another, and its progress log ----------

namespace {
constexpr const char* kTaskCols =
    "id, from_conv, to_conv, to_token, title, detail, status, result, created_at, updated_at";

json taskRow(const Row& x) {
  json t{{"id", asInt(x[0])}, {"from_conv", asInt(x[1])}, {"to_conv", asInt(x[2])}};
  if (!asText(x[3]).empty()) t["to_token"] = asText(x[3]);
  t["title"] = asText(x[4]);
  t["detail"] = asText(x[5]);
  t["status"] = asText(x[6]);
  if (!asText(x[7]).empty()) t["result"] = asText(x[7]);
  t["created_at"] = asInt(x[8]);
  t["updated_at"] = asInt(x[9]);
  return t;
}
}  // namespace

Answer Service::createTask(const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const int64_t from = intField(*j, "from_conv").value_or(0), to = intField(*j, "to_conv").value_or(0);
  if (to <= 0) return errorAnswer(400, "thiếu to_conv");
  auto l = db_->Lock();
  const int64_t t = now();
  if (!db_->Run("INSERT INTO tasks(from_conv, to_conv, to_token, title, detail, status, result, created_at, "
                "updated_at) VALUES(?, ?, ?, ?, ?, '', '', ?, ?)",
                {from, to, textField(*j, "to_token"), textField(*j, "title"), textField(*j, "detail"), t, t})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  auto rows = db_->Query(fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskCols), {db_->LastID()});
  if (!rows.ok() || rows->empty()) return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(200, json{{"task", taskRow(rows->front())}});
}

Answer Service::task(int64_t id) {
  auto l = db_->Lock();
  auto rows = db_->Query(fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskCols), {id});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return errorAnswer(404, "không có việc này");
  auto logs = db_->Query(
      "SELECT id, task_id, from_conv, message, created_at FROM task_logs WHERE task_id = ? ORDER BY id", {id});
  if (!logs.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& x : *logs)
    list.push_back(json{{"id", asInt(x[0])},
                        {"task_id", asInt(x[1])},
                        {"from_conv", asInt(x[2])},
                        {"message", asText(x[3])},
                        {"created_at", asInt(x[4])}});
  return jsonAnswer(200, json{{"task", taskRow(rows->front())}, {"logs", list}});
}

Answer Service::setTaskStatus(int64_t id, const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  if (!db_->Run("UPDATE tasks SET status = ?, result = ?, updated_at = ? WHERE id = ?",
                {textField(*j, "status"), textField(*j, "result"), now(), id})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  if (db_->Changes() == 0) return errorAnswer(404, "không có việc này");
  return okAnswer();
}

Answer Service::addTaskLog(int64_t id, const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string msg = textField(*j, "message");
  if (msg.empty()) return errorAnswer(400, "thiếu message");
  auto l = db_->Lock();
  auto rows = db_->Query("SELECT id FROM tasks WHERE id = ?", {id});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return errorAnswer(404, "không có việc này");
  const int64_t t = now();
  if (!db_->Run("INSERT INTO task_logs(task_id, from_conv, message, created_at) VALUES(?, ?, ?, ?)",
                {id, intField(*j, "from_conv").value_or(0), msg, t})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  const int64_t logID = db_->LastID();
  if (!db_->Run("UPDATE tasks SET updated_at = ? WHERE id = ?", {t, id}).ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(200, json{{"ok", true}, {"id", logID}});
}

// conv 0: every chat's tasks; a chat's tasks are those it handed or was handed.
Answer Service::listTasks(const httpd::Request& r) {
  const int64_t conv = parseID(r.Query("conv")).value_or(0);
  const bool open = r.Query("open") == "1";
  auto rows = db_->Query(fmt::format("SELECT {} FROM tasks WHERE (? = 0 OR from_conv = ? OR to_conv = ?) AND "
                                     "(? = 0 OR status NOT IN ('done', 'failed')) ORDER BY id",
                                     kTaskCols),
                         {conv, conv, conv, int64_t{open ? 1 : 0}});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json list = json::array();
  for (const auto& x : *rows) list.push_back(taskRow(x));
  return jsonAnswer(200, json{{"tasks", list}});
}

// --- remote access: relay registrations, remote prompts and paired chats ---------

namespace {
constexpr int kRemoteLogMax = 50;
}  // namespace

// The relay token of a chat of a machine: derived from a random secret of
// this store, so a registration can answer it again while the store keeps
// only its SHA-256.
std::optional<std::string> Service::relayToken(const std::string& dev, const std::string& conv) {
  auto fresh = randomSecret(32);
  if (!fresh) return std::nullopt;
  if (!db_->Run("INSERT OR IGNORE INTO cloud_secrets(name, value) VALUES('relay', ?)", {*fresh}).ok())
    return std::nullopt;
  auto rows = db_->Query("SELECT value FROM cloud_secrets WHERE name = 'relay'", {});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  const std::string mac = hmacSha256(asText(rows->front()[0]), dev + '\x1f' + conv);
  return "tk" + base64URL(mac.substr(0, 18));
}

// A chat of this account opened to others: one token per chat and machine,
// the same on every registration.
Answer Service::registerRemoteRelay(const httpd::Request& r, const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string conv = textField(*j, "conv_id");
  if (!parseID(conv) || *parseID(conv) <= 0) return errorAnswer(400, "thiếu conv_id");
  const std::string dev = r.header.Get("X-Device-ID");
  json collab = json::array();
  if (auto it = j->find("collab"); it != j->end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string()) collab.push_back(c);
  auto enabled = j->find("enabled");
  const bool on = enabled == j->end() || !enabled->is_boolean() || enabled->get<bool>();
  auto l = db_->Lock();
  auto token = relayToken(dev, conv);
  if (!token) return errorAnswer(500, "không tạo được mã");
  if (!db_->Run("INSERT INTO remote_relays(token, device_id, conv_id, collab, max_wait_sec, enabled, device_name, "
                "agent_label, conv_title, project_name, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(device_id, conv_id) DO UPDATE SET token = excluded.token, collab = excluded.collab, "
                "max_wait_sec = excluded.max_wait_sec, "
                "enabled = excluded.enabled, device_name = excluded.device_name, agent_label = excluded.agent_label, "
                "conv_title = excluded.conv_title, project_name = excluded.project_name",
                {sha256Hex(*token), dev, conv, collab.dump(), intField(*j, "max_wait_sec").value_or(1800),
                 int64_t{on ? 1 : 0}, textField(*j, "device_name"), textField(*j, "agent_label"),
                 textField(*j, "conv_title"), textField(*j, "project_name"), now()})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  return jsonAnswer(200, json{{"token", *token}, {"collab", collab}});
}

// A prompt for the chat behind a code. The machines are not reached from
// here yet, so a known code is logged and refused with 409.
Answer Service::remoteInject(const httpd::Request& r, const std::string& body) {
  auto j = objectBody(body);
  if (!j) return errorAnswer(400, "JSON hỏng");
  const std::string token = textField(*j, "token"), prompt = textField(*j, "prompt");
  if (token.empty() || prompt.empty()) return errorAnswer(400, "thiếu token hoặc prompt");
  auto l = db_->Lock();
  auto rows = db_->Query("SELECT enabled FROM remote_relays WHERE token = ?", {sha256Hex(token)});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  if (rows->empty()) return errorAnswer(404, "mã cộng tác không có");
  const bool live = asInt(rows->front()[0]) != 0;
  auto id = randomSecret(12);
  if (!id) return errorAnswer(500, "không tạo được mã");
  if (!db_->Run("INSERT INTO remote_prompts(id, device_id, from_conv, to_token, prompt, status, created_at) "
                "VALUES(?, ?, ?, ?, ?, 'cho_may', ?)",
                {"rp" + *id, r.header.Get("X-Device-ID"), textField(*j, "reply_conv"), token, prompt, now()})
           .ok())
    return errorAnswer(500, "lỗi kho dữ liệu");
  // A chat whose agent is not running is registered off until it starts again.
  if (!live) return errorAnswer(409, "cuộc chat này đang tắt truy cập từ xa");
  return errorAnswer(409, "máy của cuộc chat này chưa nối với cloud — chưa chuyển được");
}

// The remote prompts this machine sent, newest first.
Answer Service::remotePromptLog(const httpd::Request& r) {
  auto rows = db_->Query(
      "SELECT id, from_conv, to_token, prompt, status, created_at FROM remote_prompts WHERE device_id = ? "
      "ORDER BY seq DESC LIMIT ?",
      {r.header.Get("X-Device-ID"), int64_t{kRemoteLogMax}});
  if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
  json items = json::array();
  for (const auto& x : *rows)
    items.push_back(json{{"id", asText(x[0])},
                         {"direction", "sent"},
                         {"from_conv", asText(x[1])},
                         {"to_token", asText(x[2])},
                         {"prompt", asText(x[3])},
                         {"status", asText(x[4])},
                         {"created_at", asInt(x[5])}});
  return jsonAnswer(200, json{{"items", items}});
}

// --- routes ------------------------------------------------------------------------

void Service::Register(httpd::Mux& m) {
  using W = httpd::ResponseWriter;
  using R = httpd::Request;
  // Every store route needs a live token and gets the whole body.
  auto authed = [this](std::function<Answer(R&, const std::string&)> f) {
    return [this, f = std::move(f)](W& w, R& r) {
      if (!TokenValid(bearerOf(r))) {
        write(w, errorAnswer(401, "token không hợp lệ hoặc đã hết hạn"));
        return;
      }
      auto body = r.ReadAll(kBodyMax);
      if (!body.ok()) {
        write(w, errorAnswer(413, "dữ liệu quá lớn"));
        return;
      }
      write(w, f(r, *body));
    };
  };
  auto byID = [](R& r) { return parseID(r.PathValue("id")); };

  m.Handle("GET /app/authorize", [this](W& w, R& r) { authorizePage(w, r); });
  m.Handle("POST /app/authorize", [this](W& w, R& r) { authorizeConfirm(w, r); });
  m.Handle("POST /api/app/token", [this](W& w, R& r) {
    auto body = r.ReadAll(64 * 1024);
    write(w, body.ok() ? Token(*body) : errorAnswer(413, "dữ liệu quá lớn"));
  });
  m.Handle("GET /api/app/me", authed([this](R&, const std::string&) { return jsonAnswer(200, owner()); }));

  m.Handle("GET /api/app/settings", authed([this](R&, const std::string&) { return GetSettings(); }));
  m.Handle("PUT /api/app/settings", authed([this](R&, const std::string& b) { return PutSettings(b); }));

  m.Handle("GET /api/app/projects", authed([this](R&, const std::string&) { return listProjects(); }));
  m.Handle("POST /api/app/projects", authed([this](R&, const std::string& b) { return createProject(b); }));
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    std::string meth = method;
    m.Handle(meth + " /api/app/projects/{id}", authed([this, meth, byID](R& r, const std::string& b) {
               auto id = byID(r);
               return id ? project(meth, *id, b) : notFound();
             }));
    m.Handle(meth + " /api/app/conversations/{id}", authed([this, meth, byID](R& r, const std::string& b) {
               auto id = byID(r);
               return id ? conversation(meth, *id, b) : notFound();
             }));
  }
  m.Handle("GET /api/app/conversations", authed([this](R& r, const std::string&) { return listConversations(r); }));
  m.Handle("POST /api/app/conversations", authed([this](R&, const std::string& b) { return createConversation(b); }));
  m.Handle("PUT /api/app/conversations/reorder", authed([this](R&, const std::string& b) { return reorder(b); }));

  m.Handle("GET /api/app/prompts", authed([this](R& r, const std::string&) {
             return listPrompts(r.Query("conversation_id"), r.Query("limit"));
           }));
  m.Handle("POST /api/app/prompts", authed([this](R&, const std::string& b) { return savePrompt(b); }));
  m.Handle("GET /api/app/prompts/{name}",
           authed([this](R& r, const std::string&) { return namedPrompt(r.PathValue("name")); }));
  m.Handle("PUT /api/app/prompts/{name}",
           authed([this](R& r, const std::string& b) { return setNamedPrompt(r.PathValue("name"), b); }));
  m.Handle("GET /api/app/project-tree", authed([this](R& r, const std::string&) { return projectTree(r); }));
  m.Handle("PUT /api/app/project-tree", authed([this](R&, const std::string& b) { return setProjectTree(b); }));
  m.Handle("GET /api/app/juvcode", authed([this](R& r, const std::string&) { return juvcodeBoard(r); }));
  m.Handle("PUT /api/app/juvcode", authed([this](R& r, const std::string& b) { return setJuvcodeBoard(r, b); }));
  m.Handle("GET /api/app/canh/mau", authed([this](R&, const std::string&) { return canhMau(); }));
  m.Handle("PUT /api/app/canh/mau", authed([this](R&, const std::string& b) { return setCanhMau(b); }));
  m.Handle("GET /api/app/system-prompts/{name}",
           authed([this](R& r, const std::string&) { return namedPrompt(r.PathValue("name")); }));

  // The last busy/free state each device reports for its chats.
  m.Handle("POST /api/app/agent-chat/status",
           authed([this](R&, const std::string& b) { return setAgentChatStatus(b); }));
  // How the host test-runs each agent program of its setup screen, and the
  // install command and documentation it shows (it never runs the command).
  m.Handle("GET /api/app/agent-spawn-spec",
           authed([](R&, const std::string&) { return jsonAnswer(200, agentSpawnSpec()); }));

  m.Handle("POST /api/app/agent-chat/log", authed([this](R&, const std::string& b) { return appendLog(b); }));
  m.Handle("GET /api/app/agent-chat/log", authed([this](R& r, const std::string&) { return listLog(r); }));
  m.Handle("POST /api/app/agent-chat/group-register",
           authed([this](R&, const std::string& b) { return registerGroup(b); }));
  m.Handle("POST /api/app/agent-chat/say", authed([this](R&, const std::string& b) { return say(b); }));
  m.Handle("POST /api/app/agent-chat/group-done", authed([this](R&, const std::string& b) { return groupDone(b); }));
  m.Handle("POST /api/app/share-chat/deliveries",
           authed([this](R&, const std::string& b) { return createDelivery(b); }));
  m.Handle("POST /api/app/share-chat/deliveries/claim",
           authed([this](R&, const std::string& b) { return claimDeliveries(b); }));

  m.Handle("POST /api/app/tasks", authed([this](R&, const std::string& b) { return createTask(b); }));
  m.Handle("GET /api/app/tasks", authed([this](R& r, const std::string&) { return listTasks(r); }));
  m.Handle("GET /api/app/tasks/{id}", authed([this, byID](R& r, const std::string&) {
             auto id = byID(r);
             return id ? task(*id) : errorAnswer(404, "không có việc này");
           }));
  m.Handle("PATCH /api/app/tasks/{id}", authed([this, byID](R& r, const std::string& b) {
             auto id = byID(r);
             return id ? setTaskStatus(*id, b) : errorAnswer(404, "không có việc này");
           }));
  m.Handle("POST /api/app/tasks/{id}/logs", authed([this, byID](R& r, const std::string& b) {
             auto id = byID(r);
             return id ? addTaskLog(*id, b) : errorAnswer(404, "không có việc này");
           }));
  m.Handle("POST /api/app/remote-relay/register",
           authed([this](R& r, const std::string& b) { return registerRemoteRelay(r, b); }));
  m.Handle("POST /api/remote-inject", authed([this](R& r, const std::string& b) { return remoteInject(r, b); }));
  m.Handle("GET /api/app/remote-prompt-log", authed([this](R& r, const std::string&) { return remotePromptLog(r); }));
  // Machines are not paired here yet: no chat of another machine is known.
  m.Handle("POST /api/app/conv-chat", authed([](R&, const std::string&) {
             return errorAnswer(404, "không có cuộc chat này trên các máy đã ghép");
           }));
  // The terminal footer line under every conversation, which the owner may change.
  m.Handle("GET /api/app/ui/chan-man-hinh", authed([this](R&, const std::string&) { return chanManHinh(); }));
  m.Handle("PUT /api/app/ui/chan-man-hinh", authed([this](R&, const std::string& b) { return setChanManHinh(b); }));
  // Every account's conversations draw through the Node emulator ("gom").
  m.Handle("GET /api/app/man-hinh/me", authed([](R&, const std::string&) {
             return jsonAnswer(200, json{{"screenflow", "gom"}});
           }));

  // Reports the hosts send (start failures among them), kept for the makers to read.
  m.Handle("POST /api/app/debug-logs", authed([this](R&, const std::string& b) {
             if (!objectBody(b)) return errorAnswer(400, "JSON hỏng");
             if (!db_->Run("INSERT INTO debug_logs(body, created_at) VALUES(?, ?)", {b, now()}).ok())
               return errorAnswer(500, "lỗi kho dữ liệu");
             return jsonAnswer(200, json{{"ok", true}, {"id", db_->LastID()}});
           }));
  m.Handle(
      "GET /api/app/debug-logs", authed([this](R&, const std::string&) {
        auto rows = db_->Query("SELECT id, body, created_at FROM debug_logs ORDER BY id DESC LIMIT 100", {});
        if (!rows.ok()) return errorAnswer(500, "lỗi kho dữ liệu");
        json items = json::array();
        for (const auto& x : *rows)
          items.push_back(json{
              {"id", asInt(x[0])}, {"body", json::parse(asText(x[1]), nullptr, false)}, {"created_at", asInt(x[2])}});
        return jsonAnswer(200, json{{"items", items}});
      }));
  // No scheduler runs here yet: no job types into a chat.
  m.Handle("GET /api/app/scheduler/jobs", authed([](R&, const std::string&) {
             return jsonAnswer(200, json{{"jobs", json::array()}, {"total", 0}, {"total_off", 0}});
           }));
  // No knowledge base is kept here yet: no chat is tied to a main node.
  m.Handle("GET /api/app/kb/conv-main", authed([](R&, const std::string&) {
             return jsonAnswer(200, json{{"found", false}});
           }));
  m.Handle("GET /api/app/kb/node",
           authed([](R&, const std::string&) { return errorAnswer(404, "không có node này"); }));

  // Whatever else the host may ask is not kept here: answered at once.
  safemod_->Register(m, [authed](Safemod::Route f) -> httpd::Handler {
    return authed([f = std::move(f)](R& r, const std::string& b) { return f(r, b); });
  });

  tunnels_ = Tunnels::New([this](const std::string& t) { return TokenValid(t); });
  tunnels_->Register(m);
  m.Handle("/", [](W& w, R&) { write(w, notFound()); });
}

// The outermost layer: only names of this machine are served.
httpd::Handler Service::Guard(httpd::Mux& m) {
  return [&m](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!loopbackHost(r.host)) {
      write(w, errorAnswer(403, "chỉ phục vụ 127.0.0.1"));
      return;
    }
    m.Serve(w, r);
  };
}

}  // namespace juv::cloud
