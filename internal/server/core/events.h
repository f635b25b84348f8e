// The events hub: every open web tab holds one WebSocket on /ws/events, and
// one loop sends each queued event to all of them.
#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/httpd/websocket.h"

namespace juv::server {

// One accepted tab.
class EventsConn {
 public:
  explicit EventsConn(std::unique_ptr<httpd::WebSocket> ws);
  // One text message with the 5 s limit; a write past it ends the connection.
  void write(const std::string& msg);
  httpd::WebSocket& ws() { return *ws_; }

 private:
  std::unique_ptr<httpd::WebSocket> ws_;
};

class EventsHub {
 public:
  static constexpr size_t kRegisterQueue = 8;
  static constexpr size_t kUnregisterQueue = 8;
  static constexpr size_t kBroadcastQueue = 64;

  // Encodes and queues an event; waits while 64 messages are queued.
  void send(const nlohmann::ordered_json& event);
  void send(const nlohmann::json& event);
  void sendEncoded(std::string msg);
  void registerConn(std::shared_ptr<EventsConn> c);
  void unregisterConn(std::shared_ptr<EventsConn> c);
  // The loop; returns only after stop().
  void run();
  void stop();
  size_t count() const;
  // Messages waiting in the broadcast queue.
  size_t queued() const;

 private:
  template <class T>
  void push(std::deque<T>& q, size_t cap, T item);

  mutable std::mutex qmu_;
  std::condition_variable ready_, room_;
  std::deque<std::shared_ptr<EventsConn>> reg_, unreg_;
  std::deque<std::string> bc_;
  bool stopped_ = false;

  mutable std::shared_mutex connsMu_;
  std::set<std::shared_ptr<EventsConn>> conns_;
};

}  // namespace juv::server
