// The check of the Windows test programs (std-only, run under Wine): a failed condition is
// printed with its place and counted; the program's exit code says whether any failed.
#pragma once

#include <cstdio>

inline int failures = 0;

#define CHECK(condition)                                                     \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                      \
        }                                                                    \
    } while (false)
