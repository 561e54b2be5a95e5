#pragma once

#include "platform/KvExport.h"

// Runs the agent for the command line and returns its exit code. The one
// export of the core library beyond the SDK: KvServer's main calls it.
extern "C" KV_SDK_EXPORT int KvAgentMain(int argc, char** argv);
