#include "web/web_files.h"

namespace juv::webfiles {

// Defined in the source that juv_embed generates at build time.
extern const httpd::EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedCount;

const httpd::EmbeddedFile* Files() { return kEmbeddedFiles; }
size_t Count() { return kEmbeddedCount; }

}  // namespace juv::webfiles
