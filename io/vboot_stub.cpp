#include "core/vthread.h"

// System start-up; the real steps come with the start-up module.
verr_t vruntime_boot() { return 0; }
