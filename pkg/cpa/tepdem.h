// A small state file kept parsed in memory: the gateway reads the rotation
// state, the key-use mode and the proxy's config on every call, often
// several times. A read costs one stat while the file keeps its stamp
// (inode, size, change and modify times). A file changed less than 2 s ago
// may share its stamp with its next change on a coarse clock, so until then
// its bytes are read again and compared (the parse is what is saved).
#pragma once
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace juv::cpa {

class TepDem {
 public:
  using Json = std::shared_ptr<const nlohmann::json>;
  // The parsed file, or an empty object when it is missing or not a JSON
  // object; the same pointer while the file is unchanged. Readers that race
  // a writer hold whatever lock orders them.
  Json doc(const std::string& path);

 private:
  std::mutex mu_;
  Json j_;
  std::string path_, dau_, raw_;
  bool co_ = false, tin_ = false;
};

}  // namespace juv::cpa
