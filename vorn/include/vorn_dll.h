// Plain entry points of the runtime library, exported under undecorated names.
#pragma once

extern "C" {

// Version banner: "@(#) release vorn library version 1.1.1 Build 1 built <date> @ <time> by
// <account>".
extern const char* const vorn_label;

// Kept for callers that bracket their use of the library; nothing needs setting up.
int vorn_initialize(void);
int vorn_cleanup(void);
int vorn_checked_initialize(void);

// 0 when err is 0; otherwise writes "PANIC: Err:<err> File: <file> Line: <lineno>" to standard
// error and aborts.
int vorn_abort_on_err(int err, const char* file, int lineno);
}
