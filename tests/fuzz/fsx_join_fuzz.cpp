// Joining an untrusted name under a folder: whatever is accepted stays in
// the folder, and cleaning is stable.
#include <string>

#include "internal/fsx/fsx.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::fsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // folder, then the name.
  auto f = juv::fuzz::Fields(juv::fuzz::View(data, size), 2);
  const std::string& folder = f[0];
  const std::string& name = f[1];

  const std::string c = Clean(name);
  FUZZ_CHECK(Clean(c) == c, name);

  auto joined = GhepAnToan(folder, name);
  if (!joined.ok()) return 0;
  const std::string& p = *joined;
  const std::string base = Clean(folder);
  FUZZ_CHECK(Clean(p) == p, folder + " + " + name + " -> " + p);
  if (p == base) return 0;
  bool inside;
  if (base == "/") {
    inside = p[0] == '/';
  } else if (base == ".") {
    inside = p[0] != '/' && p != ".." && !p.starts_with("../");
  } else {
    inside = p.starts_with(base + "/");
  }
  FUZZ_CHECK(inside, folder + " + " + name + " -> " + p);
  // Nothing above the folder: no ".." survives past its prefix.
  std::string rest = base == "." ? p : p.substr(base.size());
  FUZZ_CHECK(rest.find("/../") == std::string::npos && !rest.ends_with("/.."), folder + " + " + name + " -> " + p);
  return 0;
}
