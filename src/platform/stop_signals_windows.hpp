#pragma once

// For tests only: the console-event routine behind the stop-signal
// subscription, so that a test can deliver events that no program can raise
// (closing the console, logging off, shutting down).

#include <windows.h>

namespace vorn::platform::detail {

// The routine that subscribing registers with the console; it serves every
// subscription, and declines every event while there is none.
PHANDLER_ROUTINE console_event_routine();

}  // namespace vorn::platform::detail
