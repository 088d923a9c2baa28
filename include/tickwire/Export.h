#pragma once

// Marks what libtickwire exports to applications. Everything else in the library is built
// with hidden visibility, and the linker version script gives the exported names the version
// TICKWIRE_.
#define TICKWIRE_EXPORT __attribute__((visibility("default")))
