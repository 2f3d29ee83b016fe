// Ending the process.
#pragma once

// Flushes every standard stream and ends the process with code at once,
// without running static destructors or exit handlers, so threads that are
// still running never see torn-down globals.
[[noreturn]] void pal_process_exit(int code);
