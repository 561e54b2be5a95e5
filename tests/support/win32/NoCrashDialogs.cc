/*
 * Turns off the system's fault, critical-error and open-file error boxes.
 */
#include "support/win32/NoCrashDialogs.h"

#include <windows.h>

namespace kvtest {

void NoCrashDialogs() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX); }

}  // namespace kvtest
