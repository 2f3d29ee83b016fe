// Location of the running executable.
//
// Both calls read the kernel's link to the executable (/proc/self/exe), so
// the answer is an absolute path with symbolic links resolved. They keep no
// state and may be called from any thread.
#pragma once
#include <string>

#include "core/verr.h"

// Full path of the running executable into out. Returns 0, or the code of
// verr_from_errno for the failure; os_error (when given) receives the errno
// value of a failure and 0 on success.
verr_t module_path(std::string& out, int* os_error = nullptr);

// Folder of the running executable into out, ending in '/'. Returns 0 or the
// code of module_path.
verr_t module_dir(std::string& out);
