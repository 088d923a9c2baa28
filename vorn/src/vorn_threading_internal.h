// Pieces of the thread unit that only the library and its tests see.
#pragma once

#include <ctime>

namespace vorn::Detail {

// now + timeout_ms, with the nanoseconds carried into the seconds: the absolute deadline that
// pthread_cond_timedwait expects.
timespec deadline_after(const timespec& now, unsigned int timeout_ms);

} // namespace vorn::Detail
