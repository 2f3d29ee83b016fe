/*
 * Flushes stdio output, then leaves immediately through _exit.
 */
#include "platform/pal_process.h"

#include <unistd.h>

#include <cstdio>

void pal_process_exit(int code) {
  std::fflush(nullptr);
  _exit(code);
}
