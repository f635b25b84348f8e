#include "internal/httpd/mux.h"

#include <stdexcept>
#include <unordered_map>

namespace juv::httpd {
namespace {

// One path segment of a pattern. A literal holds its unescaped text; "{$}"
// is the literal "/" (it matches only the trailing slash); a multi segment
// with an empty name comes from a pattern ending in "/".
struct Segment {
  std::string s;
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  std::vector<std::string> names;  // named wildcards, in order
  Handler handler;
  const Segment& last() const { return segments.back(); }
};

// How the request sets of two patterns relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  if (a.wild && b.wild) return Rel::kEquivalent;
  // A single wildcard never matches the trailing slash of "{$}".
  if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& s1 = p1.segments;
  const auto& s2 = p2.segments;
  if (s1.size() != s2.size() && !p1.last().multi && !p2.last().multi) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < s1.size() && i < s2.size(); ++i) {
    rel = Combine(rel, CompareSegments(s1[i], s2[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == s1.size() && i == s2.size()) return rel;
  // Only a shorter pattern ending in a multi can still match what the longer one does.
  if (s1.size() < s2.size() && p1.last().multi) return Combine(rel, Rel::kMoreGeneral);
  if (s2.size() < s1.size() && p2.last().multi) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel ComparePatterns(const Pattern& p1, const Pattern& p2) {
  Rel methodRel;
  if (p1.method == p2.method) {
    methodRel = Rel::kEquivalent;
  } else if (p1.method.empty()) {
    methodRel = Rel::kMoreGeneral;
  } else if (p2.method.empty()) {
    methodRel = Rel::kMoreSpecific;
  } else if (p1.method == "GET" && p2.method == "HEAD") {
    methodRel = Rel::kMoreGeneral;  // GET also serves HEAD
  } else if (p1.method == "HEAD" && p2.method == "GET") {
    methodRel = Rel::kMoreSpecific;
  } else {
    return Rel::kDisjoint;
  }
  return Combine(methodRel, ComparePaths(p1, p2));
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Letters (any non-ASCII byte counts as part of a letter), "_", and digits after the first.
bool IsWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string UnescapeOrKeep(std::string_view s) {
  auto u = PathUnescape(s);
  return u ? *u : std::string(s);
}

[[noreturn]] void Bad(const std::string& pattern, const std::string& why) {
  throw std::logic_error("bad route pattern \"" + pattern + "\": " + why);
}

std::unique_ptr<Pattern> ParsePattern(const std::string& s) {
  if (s.empty()) Bad(s, "empty pattern");
  auto p = std::make_unique<Pattern>();
  p->str = s;
  std::string rest = s;
  if (size_t sp = s.find_first_of(" \t"); sp != std::string::npos) {
    p->method = s.substr(0, sp);
    size_t start = s.find_first_not_of(" \t", sp);
    rest = start == std::string::npos ? "" : s.substr(start);
    for (char c : p->method) {
      if (!IsTokenChar(c)) Bad(s, "invalid method");
    }
  }
  if (rest.empty() || rest[0] != '/') Bad(s, "path must begin with \"/\" (host patterns are not served)");
  if (!p->method.empty() && p->method != "CONNECT" && rest != CleanPath(rest)) {
    Bad(s, "unclean path can never match");
  }
  std::vector<std::string> seen;
  while (!rest.empty()) {
    rest.erase(0, 1);  // the leading "/"
    if (rest.empty()) {
      p->segments.push_back({"", true, true});
      break;
    }
    size_t slash = rest.find('/');
    std::string seg = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string::npos) {
      p->segments.push_back({UnescapeOrKeep(seg), false, false});
      continue;
    }
    if (brace != 0) Bad(s, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') Bad(s, "bad wildcard segment (must end with '}')");
    std::string name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) Bad(s, "{$} not at end");
      p->segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.size() >= 3 && name.compare(name.size() - 3, 3, "...") == 0;
    if (multi) {
      name.resize(name.size() - 3);
      if (!rest.empty()) Bad(s, "{...} wildcard not at end");
    }
    if (name.empty()) Bad(s, "empty wildcard");
    if (!IsWildcardName(name)) Bad(s, "bad wildcard name \"" + name + "\"");
    for (auto& n : seen) {
      if (n == name) Bad(s, "duplicate wildcard name \"" + name + "\"");
    }
    seen.push_back(name);
    p->names.push_back(name);
    p->segments.push_back({name, true, multi});
  }
  return p;
}

// The routing tree: one level per path segment, tried literal first, then a
// single wildcard, then a multi. With conflicts refused at registration, the
// first match found this way is the most specific one.
struct Node {
  const Pattern* pattern = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::unique_ptr<Node> single;
  std::unique_ptr<Node> multi;
};

// First segment of a path that begins with "/", unescaped, and what follows;
// the path "/" is its own segment (the trailing slash).
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {UnescapeOrKeep(path.substr(0, i)), path.substr(i)};
}

const Node* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  if (path.empty()) return n->pattern ? n : nullptr;
  auto [seg, rest] = FirstSegment(path);
  size_t mark = matches.size();
  if (auto it = n->children.find(seg); it != n->children.end()) {
    if (const Node* m = MatchPath(it->second.get(), rest, matches)) return m;
    matches.resize(mark);
  }
  if (seg != "/" && n->single) {
    matches.push_back(seg);
    if (const Node* m = MatchPath(n->single.get(), rest, matches)) return m;
    matches.resize(mark);
  }
  if (n->multi) {
    if (!n->multi->pattern->last().s.empty()) matches.push_back(UnescapeOrKeep(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

// An exact match leaves nothing for a final multi wildcard to take.
bool ExactMatch(const Node* n, std::string_view path) {
  if (!n) return false;
  if (!n->pattern->last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  return n->pattern->segments.size() == slashes;
}

}  // namespace

struct Mux::Impl {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::unordered_map<std::string, Node> byMethod;  // "" holds the patterns without a method

  void Insert(const Pattern* p) {
    Node* n = &byMethod[p->method];
    for (const Segment& seg : p->segments) {
      if (seg.multi) {
        n->multi = std::make_unique<Node>();
        n = n->multi.get();
        break;
      }
      auto& next = seg.wild ? n->single : n->children[seg.s];
      if (!next) next = std::make_unique<Node>();
      n = next.get();
    }
    n->pattern = p;
  }

  const Node* Match(const std::string& method, std::string_view path, std::vector<std::string>& matches) const {
    auto tryMethod = [&](const std::string& m) -> const Node* {
      auto it = byMethod.find(m);
      if (it == byMethod.end()) return nullptr;
      matches.clear();
      return MatchPath(&it->second, path, matches);
    };
    if (!method.empty()) {
      if (const Node* n = tryMethod(method)) return n;
    }
    if (method == "HEAD") {
      if (const Node* n = tryMethod("GET")) return n;
    }
    return tryMethod("");
  }
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

void Mux::Handle(const std::string& pattern, Handler h) {
  if (!h) throw std::logic_error("route pattern \"" + pattern + "\": nil handler");
  auto p = ParsePattern(pattern);
  for (const auto& other : impl_->patterns) {
    Rel rel = ComparePatterns(*p, *other);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      std::string why = rel == Rel::kEquivalent ? "both match exactly the same requests"
                                                : "both match some requests and neither is more specific";
      throw std::logic_error("route pattern \"" + pattern + "\" conflicts with pattern \"" + other->str + "\": " + why);
    }
  }
  p->handler = std::move(h);
  impl_->Insert(p.get());
  impl_->patterns.push_back(std::move(p));
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string escaped = r.rawPath.empty() ? r.path : r.rawPath;
  // CONNECT targets are not paths, so they are matched as they came.
  const std::string path = r.method == "CONNECT" ? escaped : CleanPath(escaped);
  std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;

  std::vector<std::string> matches;
  const Node* n = impl_->Match(r.method, path, matches);
  if (!ExactMatch(n, path) && (path.empty() || path.back() != '/')) {
    // "/tree" → "/tree/" when only the folder pattern matches it exactly.
    std::vector<std::string> unused;
    std::string withSlash = path + "/";
    if (ExactMatch(impl_->Match(r.method, withSlash, unused), withSlash)) {
      Redirect(w, r, withSlash + query, 301);
      return;
    }
  }
  if (path != escaped) {
    Redirect(w, r, path + query, 301);
    return;
  }
  if (!n) {
    NotFound(w, r);
    return;
  }
  const Pattern& p = *n->pattern;
  for (size_t i = 0; i < p.names.size() && i < matches.size(); ++i) {
    r.SetPathValue(p.names[i], matches[i]);
  }
  r.SetPattern(p.str);
  p.handler(w, r);
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->patterns.size());
  for (const auto& p : impl_->patterns) out.push_back(p->str);
  return out;
}

size_t Mux::size() const { return impl_->patterns.size(); }

}  // namespace juv::httpd
