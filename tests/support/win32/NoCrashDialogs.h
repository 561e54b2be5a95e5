#pragma once

namespace kvtest {

// A test program that crashes ends at once with its failure, instead of
// waiting for someone to close the system's error box (under Wine: for its
// debugger). Children inherit the setting.
void NoCrashDialogs();

}  // namespace kvtest
