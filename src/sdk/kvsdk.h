#pragma once

// Umbrella header for extension modules: every class a module may use.
#include "broker/KvJspResponse.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "sdk/KvDomain.h"
#include "sdk/KvLookupTable.h"
#include "sdk/KvModuleExport.h"
#include "sdk/KvPeerModule.h"
#include "sdk/KvSocket.h"
#include "sdk/KvUser.h"
#include "sdk/KvUserEntry.h"
#include "sdk/KvUserRecord.h"
#include "sdk/OutputGenerator.h"
#include "sdk/tagREQUEST.h"
