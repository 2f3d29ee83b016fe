// Error lines of vornfs: one line on standard error per failure,
//   vornfs: OPERATION PATH: NAME (CODE)[: DETAIL]
// naming the framework code (verr_notfound (-27)), or, for codes of -100
// and below, the status of the storage engine of the mount the path is on
// (lfs_err_corrupt (-184), sqlite "SQL logic error" (-101)).
//
// Writes only to standard error; any thread (lines are written whole).
#pragma once
#include <string>
#include <string_view>

#include "core/verr.h"

// The name of code; kind ("lfs", "sqlite", ... or empty) says which storage
// engine a code of -100 and below comes from.
std::string vornfs_error_name(verr_t code, std::string_view kind = {});

// Writes one error line.
void vornfs_report(std::string_view op, std::string_view path, verr_t code, std::string_view kind = {},
                   std::string_view detail = {});
