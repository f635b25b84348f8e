#include "internal/safegate/signed.h"
#include "khoa_build.h"

namespace juv::safegate {

namespace {

// The makers' verdict key (id, standard base64 of the 32-byte public key).
// None is known to this build: keys come from the build-time list only.
const std::vector<std::pair<std::string, std::string>>& bangKhoaNhung() {
  static const std::vector<std::pair<std::string, std::string>> bang;
  return bang;
}

}  // namespace

KeySet KhoaNhung() { return khoaTu(bangKhoaNhung(), kKhoaLdflags); }

}  // namespace juv::safegate
