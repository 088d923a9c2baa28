/*
 * Exports C entry points: a build label string, initialize and cleanup calls that do nothing and
 * return 0, and a helper that prints the error and aborts when err is nonzero.
 */
#include "vorn_dll.h"

#include <cstdio>
#include <cstdlib>

#ifndef VORN_BUILD_USER
#define VORN_BUILD_USER "unknown"
#endif

extern "C" {

const char* const vorn_label = "@(#) release vorn library version 1.1.1 Build 1 built " __DATE__
                               " @ " __TIME__ " by " VORN_BUILD_USER;

int vorn_initialize(void)
{
    return 0;
}

int vorn_cleanup(void)
{
    return 0;
}

int vorn_checked_initialize(void)
{
    return 0;
}

int vorn_abort_on_err(int err, const char* file, int lineno)
{
    if (err == 0)
        return 0;
    std::fprintf(stderr, "PANIC: Err:%i File: %s Line: %i\n", err, file, lineno);
    std::abort();
}
}
