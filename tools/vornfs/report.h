// Error lines of vornfs: one line on standard error per failure,
//   vornfs: OPERATION PATH: NAME (CODE): WHAT HAPPENED
// where WHAT HAPPENED is the caller's detail, or else what the code means in
// words ("no such file or directory", "no space left on the volume").
// naming the framework code (verr_notfound (-27)), or, for codes of -100
// and below, the status of the storage engine of the mount the path is on
// (lfs_err_corrupt (-184), sqlite "SQL logic error" (-101)).
//
// Writes only to standard error; any thread (lines are written whole), but
// progress lines belong to the tool's worker.
#pragma once
#include <string>
#include <string_view>

#include "core/verr.h"

// The name of code; kind ("lfs", "sqlite", ... or empty) says which storage
// engine a code of -100 and below comes from.
std::string vornfs_error_name(verr_t code, std::string_view kind = {});

// What code means in words ("failed" for a code without its own words;
// empty for SQLite's, whose name is already its text).
std::string vornfs_error_words(verr_t code, std::string_view kind = {});

// Marks standard error's current line as a progress bar: the next error
// line, or vornfs_progress_end, ends it first.
void vornfs_progress_open();
// Ends an open progress line with a newline (nothing when none is open).
void vornfs_progress_end();

// Writes one error line, on a line of its own.
void vornfs_report(std::string_view op, std::string_view path, verr_t code, std::string_view kind = {},
                   std::string_view detail = {});
