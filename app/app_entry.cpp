#include "common/app_entry.h"

extern "C" __attribute__((visibility("default"))) int zorvAppMain(const ZorvAppStart* start) {
    (void)start;
    return 0;
}
