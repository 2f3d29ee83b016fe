// The capture driver service commands chosen by -xq, -xi and -xu: query,
// install and uninstall the kernel-driver service "npf" through the service
// manager of platform/svcmgr.h.
//
// Each command prints its result or its one failure to standard output
// (lines end in CR LF) and returns nothing; every handle it opens is closed
// on every path. The commands run on the main worker's thread and open no
// network interface. Install and uninstall change the service store and so
// need root; anyone may query.
#pragma once

// Prints whether the service "npf" is installed.
void driver_query_cmd();

// Copies driver/npf.sys from beside the executable into the service store's
// drivers folder, creates the service "npf" when it is missing, starts it and
// waits up to 1 s for it to run, then reports success.
void driver_install_cmd();

// The install with module_file standing for the running executable's path:
// the driver file is looked up as driver/npf.sys in its folder.
// driver_install_cmd() calls it with the real path; tests call it directly.
void driver_install_from(const char* module_file);

// Stops the service "npf" (waiting up to 3 s) and deletes it. Prints nothing
// when it is not installed.
void driver_uninstall_cmd();
