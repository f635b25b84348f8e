// Where the makers' cloud is: a setting with a built-in default, overridden by
// JUV_SERVER_URL (read once per process).
#pragma once
#include <string>

namespace juv::auth {

// The built-in cloud address of this deployment.
extern const char* const kDefaultBaseURL;

// The cloud's base URL without a trailing "/".
const std::string& BaseURL();
// How BaseURL treats the variable's value (exposed for tests).
std::string BaseURLFrom(const char* envValue);

}  // namespace juv::auth
