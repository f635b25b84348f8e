// The private state folder of a safe chat's WebAssembly agent:
// C/safe/<chat>/wasm-state, owner-only, never a link.
#pragma once
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace juv::safegate {

// Creates or repairs the folder (and the chat's folder) with mode 0700.
Result<std::string> ThuMucWasmState(const std::string& cfg, std::string_view id);

}  // namespace juv::safegate
