#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <string>
#include <vector>

namespace platform {

// The command line CreateProcess takes for program and its arguments, built
// so that the child's run-time library splits it back into the same argument
// vector: the program's name in quotes (a file name holds none), then each
// argument, quoted when it holds blanks or quotes or is empty. Every program
// this back-end starts gets its command line here.
[[nodiscard]] std::string CommandLine(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace platform
