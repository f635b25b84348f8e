#include "internal/server/features/terminal/ws_hello.h"

#include "internal/safego/safego.h"

namespace juv::server {

namespace {

std::shared_ptr<wsReadQueue> docNen(std::shared_ptr<wsDoc> reader) {
  auto q = std::make_shared<wsReadQueue>(1);
  safego::Go("ws_hello/choHelloCaps", [reader, q] {
    // The queue has room for this one result, so the task always ends.
    q->TryPut(reader->Read());
  });
  return q;
}

}  // namespace

HelloKetQua choHelloCaps(std::stop_token stop, std::shared_ptr<wsDoc> reader, std::chrono::milliseconds limit) {
  HelloKetQua out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto q = docNen(reader);
  for (;;) {
    auto got = q->TakeUntil(deadline, stop);
    if (!got) {
      out.pending = q;  // the time ran out or the caller gave up
      return out;
    }
    if (!got->ok()) return out;
    const httpd::WSMessage& raw = got->value();
    auto m = agentspawn::DecodeWSMessage(raw.data);
    if (m.ok()) {
      if (m->Type == "hello" || !m->Caps.empty()) {
        out.caps = m->Caps;
        return out;
      }
      out.early.push_back(std::move(*m));
    }
    q = docNen(reader);
  }
}

}  // namespace juv::server
