#include "pkg/agentmodule/agentmodule.h"

#include <nlohmann/json.hpp>

namespace juv::agentmodule {

nlohmann::ordered_json toJSON(const Session& s) {
  nlohmann::ordered_json j{{"id", s.ID}};
  if (!s.Title.empty()) j["title"] = s.Title;
  return j;
}

nlohmann::ordered_json toJSON(const Install& i) {
  nlohmann::ordered_json j{{"available", i.Available}};
  if (!i.Command.empty()) j["command"] = i.Command;
  if (!i.URL.empty()) j["url"] = i.URL;
  if (!i.Hint.empty()) j["hint"] = i.Hint;
  return j;
}

nlohmann::ordered_json toJSON(const Status& s) {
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

namespace {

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

}  // namespace

Status statusFromJSON(const nlohmann::json& j, std::string& err) {
  Status s;
  err.clear();
  if (!j.is_object()) {
    err = "trạng thái agent không phải object JSON";
    return s;
  }
  if (!take(j, "id", s.ID, err) || !take(j, "name", s.Name, err) || !take(j, "installed", s.Installed, err) ||
      !take(j, "path", s.Path, err) || !take(j, "version", s.Version, err) || !take(j, "login", s.Login, err)) {
    return s;
  }
  if (j.contains("sessions") && j["sessions"].is_array()) {
    for (const auto& e : j["sessions"]) {
      Session x;
      if (!e.is_object() || !take(e, "id", x.ID, err) || !take(e, "title", x.Title, err)) {
        if (err.empty()) err = "phiên không phải object JSON";
        return s;
      }
      s.Sessions.push_back(std::move(x));
    }
  }
  if (j.contains("install") && j["install"].is_object()) {
    Install in;
    const auto& o = j["install"];
    if (!take(o, "available", in.Available, err) || !take(o, "command", in.Command, err) ||
        !take(o, "url", in.URL, err) || !take(o, "hint", in.Hint, err)) {
      return s;
    }
    s.install = in;
  }
  return s;
}

}  // namespace juv::agentmodule
