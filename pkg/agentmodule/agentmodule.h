// The contract between the host and add-on agents: what an agent plug-in
// answers to "agent_status". Add-on agents use the same types.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace juv::agentmodule {

struct Session {
  std::string ID;
  std::string Title;
};

struct Install {
  bool Available = false;
  std::string Command;
  std::string URL;
  std::string Hint;
};

struct Status {
  std::string ID;
  std::string Name;
  bool Installed = false;
  std::string Path;
  std::string Version;
  std::string Login;
  std::vector<Session> Sessions;
  std::optional<Install> install;
};

inline nlohmann::ordered_json toJSON(const Session& s) {
  nlohmann::ordered_json j{{"id", s.ID}};
  if (!s.Title.empty()) j["title"] = s.Title;
  return j;
}

inline nlohmann::ordered_json toJSON(const Install& i) {
  nlohmann::ordered_json j{{"available", i.Available}};
  if (!i.Command.empty()) j["command"] = i.Command;
  if (!i.URL.empty()) j["url"] = i.URL;
  if (!i.Hint.empty()) j["hint"] = i.Hint;
  return j;
}

inline nlohmann::ordered_json toJSON(const Status& s) {
  nlohmann::ordered_json j{{"id", s.ID}, {"name", s.Name}, {"installed", s.Installed}};
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Version.empty()) j["version"] = s.Version;
  j["login"] = s.Login;
  if (!s.Sessions.empty()) {
    auto& arr = j["sessions"] = nlohmann::ordered_json::array();
    for (const auto& x : s.Sessions) arr.push_back(toJSON(x));
  }
  if (s.install) j["install"] = toJSON(*s.install);
  return j;
}

namespace detail {

// A member of the wanted kind, or nothing; a member of another kind is a
// decode error, as a strict decoder reports it.
template <class T>
bool take(const nlohmann::json& j, const char* key, T& out, std::string& err) {
  if (!j.contains(key) || j[key].is_null()) return true;
  try {
    out = j[key].get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    err = std::string("trường ") + key + " sai kiểu";
    return false;
  }
}

}  // namespace detail

// Decodes what was given; err names the first member of a wrong kind.
inline Status statusFromJSON(const nlohmann::json& j, std::string& err) {
  Status s;
  err.clear();
  if (!j.is_object()) {
    err = "trạng thái agent không phải object JSON";
    return s;
  }
  if (!detail::take(j, "id", s.ID, err) || !detail::take(j, "name", s.Name, err) ||
      !detail::take(j, "installed", s.Installed, err) || !detail::take(j, "path", s.Path, err) ||
      !detail::take(j, "version", s.Version, err) || !detail::take(j, "login", s.Login, err)) {
    return s;
  }
  if (j.contains("sessions") && j["sessions"].is_array()) {
    for (const auto& e : j["sessions"]) {
      Session x;
      if (!e.is_object() || !detail::take(e, "id", x.ID, err) || !detail::take(e, "title", x.Title, err)) {
        if (err.empty()) err = "phiên không phải object JSON";
        return s;
      }
      s.Sessions.push_back(std::move(x));
    }
  }
  if (j.contains("install") && j["install"].is_object()) {
    Install in;
    const auto& o = j["install"];
    if (!detail::take(o, "available", in.Available, err) || !detail::take(o, "command", in.Command, err) ||
        !detail::take(o, "url", in.URL, err) || !detail::take(o, "hint", in.Hint, err)) {
      return s;
    }
    s.install = in;
  }
  return s;
}

}  // namespace juv::agentmodule
