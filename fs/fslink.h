// The link file system "fslink", mounted at "/link/": a tree of named links.
//
// A link holds a target path. Opening a path under "/link/" finds the first
// link on the way (the mount root included) that has a target and opens the
// target, with the rest of the path appended ("%s/%s"), through vufs_open;
// the object that open gives is handed back in place of a link file. Links
// are made, inspected, retargeted and listed by opening their own path with
// the mode bits below:
// - VUFS_NOFOLLOW | VUFS_CREATE: makes the link (and any missing
//   intermediate nodes, which stay inactive until opened with create
//   themselves) or opens the existing one (-18 with VUFS_EXCL); a user
//   argument, taken as a C string, becomes the target.
// - VUFS_NOFOLLOW: opens the existing link (-27 when missing or inactive);
//   a user argument becomes the target.
// - VUFS_NOFOLLOW | VUFS_LIST: the listing of the links below the path
//   (flags 0x5000000 each; the listing file carries 0x7000000, 0xf000000
//   for the mount root).
// A link lives while a file is open on it (there is no keep): the last close
// removes it with every inactive ancestor left without children, and
// vufs_remove takes it out at once (its open files then fail with -5).
//
// Redirection is bounded: a link whose target leads back into links nests
// vufs_open calls, and an open that would nest more than
// FSLINK_MAX_REDIRECTIONS of them fails with -25 (VERR_RANGE) instead of
// recursing without end. A redirected path that does not fit
// FSLINK_PATH_MAX characters gives -47. The target is opened without the
// caller's iocb (synchronously); the result is the same object.
//
// stat: 0x7000000 for an active link, 0xf000000 for the mount root, -27
// otherwise; times and size 0.
#pragma once
#include <cstdint>

#include "core/verr.h"

// Control value 0, "link target": getopt copies the target (at most length
// - 1 characters and a terminating zero; the length becomes the count
// copied, 0 without a target; no buffer: -57). setopt with a length n: n = 0
// takes a present buffer at its string length and clears the target for a
// missing one or an empty string; otherwise the first n characters (up to a
// zero byte) become the target. Code 0x80000000 answers the name; other
// codes with bit 31 set give -27 (get) or -40 (set); other codes -27.
constexpr uint32_t FSLINK_OPT_TARGET = 0;

constexpr int FSLINK_MAX_REDIRECTIONS = 8;
constexpr uint32_t FSLINK_PATH_MAX = 255;

#define FSLINK_PREFIX "/link/"

// Registers "fslink" and mounts it at "/link/" (built-in table entry).
verr_t fslink_register();
