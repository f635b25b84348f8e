#pragma once
#include <string>
#include <vector>

namespace juv::app {

// Runs the host with its arguments (program name excluded); returns the exit code.
int runHost(std::vector<std::string> args);

}  // namespace juv::app
