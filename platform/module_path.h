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

// Folder of the running executable into out, ending in '/'. Returns 0, the
// code of module_path, or -23 when the executable sits in "/" itself (its
// folder would be the whole machine) or its path holds no '/'.
verr_t module_dir(std::string& out);

// The folder part of an executable's path: the text up to and including its
// last '/', which must follow some other character (so never "/" or "//").
// 0, or -23 (out untouched).
verr_t module_dir_of(const std::string& exe_path, std::string& out);
