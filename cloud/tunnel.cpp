#include "cloud/tunnel.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/httpd/websocket.h"
#include "internal/relay/yamux.h"

namespace juv::cloud {

namespace {

using json = nlohmann::ordered_json;
namespace yamux = relay::yamux;

constexpr size_t kFrameLimit = 64u << 20;  // one WebSocket message from a host
constexpr size_t kForwardCap = 64u << 20;  // one forwarded request or answer
constexpr size_t kRefusalCap = 64u << 10;

class WSDuct final : public yamux::Duct {
 public:
  explicit WSDuct(std::shared_ptr<httpd::WebSocket> ws) : ws_(std::move(ws)) {}
  // Messages still coming no longer reach the session.
  void StopDelivery() override {
    std::lock_guard lk(gate_->mu);
    gate_->open = false;
  }
  Result<std::string> Read() override {
    auto m = ws_->Read();
    if (!m.ok()) return m.error();
    return std::move(m->data);
  }
  bool Deliver(std::function<void(Result<std::string>)> deliver) override {
    return ws_->ReadEach([g = gate_, d = std::move(deliver)](Result<httpd::WSMessage> m) {
      std::lock_guard lk(g->mu);
      if (!g->open) return;
      if (!m.ok())
        d(m.error());
      else
        d(std::move(m->data));
    });
  }
  Status Write(std::string b) override { return ws_->WriteBinary(b); }
  void Post(std::string frame) override {
    (void)ws_->Post(true, std::make_shared<const std::string>(std::move(frame)), nullptr);
  }
  void Close() override { ws_->Close(1000, "bye"); }

 private:
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<httpd::WebSocket> ws_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

std::string tunnelBearer(const httpd::Request& r) {
  std::string a = r.header.Get("Authorization");
  return a.rfind("Bearer ", 0) == 0 ? a.substr(7) : "";
}

void reply(httpd::ResponseWriter& w, int status, const json& j) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(j.dump());
}

struct Tunnel {
  std::shared_ptr<yamux::Session> session;
  json seen;  // what the dial carried, for tests
};

class TunnelsImpl final : public Tunnels {
 public:
  explicit TunnelsImpl(std::function<bool(const std::string&)> ok) : tokenValid_(std::move(ok)) {}
  ~TunnelsImpl() override {
    std::map<std::string, Tunnel> all;
    {
      std::lock_guard lk(mu_);
      all.swap(byDevice_);
    }
    for (auto& [d, t] : all) t.session->Close();
  }

  void Register(httpd::Mux& m) override {
    using W = httpd::ResponseWriter;
    using R = httpd::Request;
    m.Handle("GET /api/app/tunnel", [this](W& w, R& r) { dial(w, r); });
    m.Handle("GET /api/app/relay-url", [this](W& w, R& r) {
      if (!tokenValid_(tunnelBearer(r))) return reply(w, 401, json{{"error", "token không hợp lệ hoặc đã hết hạn"}});
      const std::string dev = r.Query("device");
      std::string u = "http://" + r.host + "/connect?device=" + dev;
      if (!r.Query("muc_dich").empty()) u += "&muc_dich=" + r.Query("muc_dich");
      reply(w, 200, json{{"url", u}});
    });
    // Test hooks of the local cloud: what each tunnel's dial carried, a
    // scripted refusal of the next dials, and a raw request through a tunnel.
    m.Handle("GET /__fake/tunnels", [this](W& w, R&) {
      json out = json::object();
      std::lock_guard lk(mu_);
      for (auto& [d, t] : byDevice_) {
        json s = t.seen;
        s["open"] = !t.session->Closed();
        out[d] = s;
      }
      reply(w, 200, out);
    });
    m.Handle("POST /__fake/tunnel-refuse", [this](W& w, R& r) {
      auto b = r.ReadAll(kRefusalCap);
      auto j = json::parse(b.ok() ? *b : "", nullptr, false);
      std::lock_guard lk(mu_);
      refuseStatus_ = j.is_object() ? j.value("status", 0) : 0;
      refuseBody_ = j.is_object() ? j.value("body", "") : "";
      reply(w, 200, json{{"ok", true}});
    });
    m.Handle("POST /__fake/tunnel/{device}", [this](W& w, R& r) { forward(w, r); });
  }

 private:
  void dial(httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::lock_guard lk(mu_);
      if (refuseStatus_ != 0) {
        // The dialling client reads the whole answer: its end is marked.
        w.header().Set("Content-Type", "application/json");
        w.header().Set("Content-Length", std::to_string(refuseBody_.size()));
        w.header().Set("Connection", "close");
        w.WriteHeader(refuseStatus_);
        w.Write(refuseBody_);
        return;
      }
    }
    if (!tokenValid_(tunnelBearer(r))) return reply(w, 401, json{{"error", "token không hợp lệ hoặc đã hết hạn"}});
    const std::string dev = r.Query("device");
    if (dev.empty()) return reply(w, 400, json{{"error", "thiếu device"}});
    json seen{{"query", r.rawQuery},
              {"authorization", r.header.Get("Authorization")},
              {"x_device_id", r.header.Get("X-Device-Id")},
              {"x_juv_version", r.header.Get("X-JUV-Version")},
              {"khoa", r.Query("khoa")},
              {"name", r.Query("name")}};
    auto up = httpd::Upgrade(w, r, httpd::UpgradeOptions{});
    if (!up.ok()) return;
    std::shared_ptr<httpd::WebSocket> ws(std::move(*up));
    ws->SetReadLimit(kFrameLimit);
    yamux::Config c;
    auto s = yamux::Session::Client(std::make_unique<WSDuct>(ws), c);
    std::shared_ptr<yamux::Session> old;
    {
      std::lock_guard lk(mu_);
      seen["dials"] = byDevice_.count(dev) ? byDevice_[dev].seen.value("dials", 0) + 1 : 1;
      old = byDevice_[dev].session;
      byDevice_[dev] = Tunnel{s, seen};
    }
    if (old) old->Close();
  }

  // Writes the body on a new stream as it is and answers with every byte
  // the host sent back until it closed the stream.
  std::shared_ptr<yamux::Session> sessionOf(const std::string& device) {
    std::lock_guard lk(mu_);
    auto it = byDevice_.find(device);
    if (it != byDevice_.end() && !it->second.session->Closed()) return it->second.session;
    return nullptr;
  }

 public:
  Result<std::shared_ptr<yamux::Stream>> Open(const std::string& device) override {
    auto s = sessionOf(device);
    if (!s) return Err("máy chưa nối hầm");
    return s->Open();
  }

 private:
  void forward(httpd::ResponseWriter& w, httpd::Request& r) {
    auto s = sessionOf(r.PathValue("device"));
    if (!s) return reply(w, 404, json{{"error", "máy chưa nối hầm"}});
    auto body = r.ReadAll(kForwardCap);
    if (!body.ok()) return reply(w, 413, json{{"error", "dữ liệu quá lớn"}});
    auto st = s->Open();
    if (!st.ok()) return reply(w, 502, json{{"error", st.error().msg}});
    auto stream = *st;
    if (!stream->Write(*body).ok()) return reply(w, 502, json{{"error", "hầm đứt"}});
    std::string out;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      size_t n = stream->Read(buf.data(), buf.size());
      if (n == 0) break;
      out.append(buf.data(), n);
      if (out.size() > kForwardCap) break;
    }
    stream->Close();
    w.header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    w.Write(out);
  }

  std::function<bool(const std::string&)> tokenValid_;
  std::mutex mu_;
  std::map<std::string, Tunnel> byDevice_;
  int refuseStatus_ = 0;
  std::string refuseBody_;
};

}  // namespace

std::unique_ptr<Tunnels> Tunnels::New(std::function<bool(const std::string&)> tokenValid) {
  return std::make_unique<TunnelsImpl>(std::move(tokenValid));
}

}  // namespace juv::cloud
