#include "date_time_convertor.h"

#include <vorn_log.h>

#include <ctime>
#include <iomanip>
#include <istream>
#include <locale>
#include <sstream>

namespace replay {

bool DateTimeConvertor::to_date_time_int(int& date_out, int& time_out,
                                         const std::string& date_time)
{
    std::istringstream in(date_time);
    // The names are English and the fields fixed-width whatever the process locale is.
    in.imbue(std::locale::classic());
    std::tm tm{};
    in >> std::get_time(&tm, DATE_TIME_FORMAT);
    bool parsed = !in.fail();
    // Trailing text would mean the fields were read from something else, e.g. a fifth year
    // digit left over.
    if (parsed && !in.eof()) {
        std::string rest;
        std::getline(in, rest);
        parsed = rest.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
    }
    if (!parsed) {
        VORN_ERROR("Date time " << date_time << " failure to parse for format "
                                << DATE_TIME_FORMAT);
        return false;
    }
    const int date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    const int time = (tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec) * 1000;
    VORN_INFO("Calculated date " << date << " time " << time);
    date_out = date;
    time_out = time;
    return true;
}

} // namespace replay
