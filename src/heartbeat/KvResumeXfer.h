#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

namespace kv {

class KvDataManagerHost;
class KvExtensionCaller;

// Hands every interrupted, resumable transfer (state 2) of the transfer
// records back to the transfer module: one module call each, with the query
// "type=ResumeXfer&xferUID=<transfer>". Returns the number of calls started.
int ResumeXfer(KvExtensionCaller& extensions, KvDataManagerHost& files);

}  // namespace kv
