// The web UI files compiled into the program.
#pragma once
#include <cstddef>

#include "internal/httpd/fileserver.h"

namespace juv::webfiles {

// Every embedded web file, paths beginning "web/", sorted by path.
const httpd::EmbeddedFile* Files();
size_t Count();

}  // namespace juv::webfiles
