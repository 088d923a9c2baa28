// Date-time texts of recorded lines, as the market-data date-time takes them.
#pragma once

#include <string>

namespace replay {

// How a recorded date-time reads, e.g. "Tue Mar 07 09:30:05 2017" (English names, the day,
// hour, minute and second in two digits, the year in four).
inline constexpr const char* DATE_TIME_FORMAT = "%a %b %d %H:%M:%S %Y";

struct DateTimeConvertor {
    // The text as the date YYYYMMDD and the time HHMMSS followed by three zero digits of
    // milliseconds (09:30:05 gives 93005000). The weekday is not checked against the date.
    // False after an ERROR line when the text does not follow DATE_TIME_FORMAT.
    static bool to_date_time_int(int& date_out, int& time_out, const std::string& date_time);
};

} // namespace replay
