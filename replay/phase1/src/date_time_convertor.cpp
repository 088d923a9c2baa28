#include "date_time_convertor.h"

#include <vorn_log.h>

#include <cctype>
#include <cstring>

namespace replay {
namespace {

const char* const WEEKDAYS[] = {"sunday",   "monday", "tuesday", "wednesday",
                                "thursday", "friday", "saturday"};
const char* const MONTHS[] = {"january", "february", "march",     "april",   "may",      "june",
                              "july",    "august",   "september", "october", "november", "december"};

// Reads DATE_TIME_FORMAT as the C locale's time parser does, except that every number must
// have its full width: the parser of the C++ library takes "7" for a day, which the recorded
// form never holds.
class Reader {
public:
    explicit Reader(const std::string& text) : m_pos(text.c_str()), m_end(m_pos + text.size()) {}

    // A blank of the format matches any run of white space, also none.
    void blanks()
    {
        while (m_pos != m_end && std::isspace(static_cast<unsigned char>(*m_pos)))
            ++m_pos;
    }

    // A full or abbreviated (three-letter) English name, in any letter case; the index.
    template <size_t N>
    bool name(const char* const (&names)[N], int& index)
    {
        for (size_t i = 0; i < N; ++i) {
            if (word(names[i], std::strlen(names[i])) || word(names[i], 3)) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    // Exactly `width` digits, within [min, max].
    bool number(int width, int min, int max, int& out)
    {
        if (m_end - m_pos < width)
            return false;
        int value = 0;
        for (int i = 0; i < width; ++i) {
            const char c = m_pos[i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value < min || value > max)
            return false;
        m_pos += width;
        out = value;
        return true;
    }

    bool literal(char c)
    {
        if (m_pos == m_end || *m_pos != c)
            return false;
        ++m_pos;
        return true;
    }

    bool at_end() const { return m_pos == m_end; }

private:
    bool word(const char* w, size_t length)
    {
        if (static_cast<size_t>(m_end - m_pos) < length)
            return false;
        for (size_t i = 0; i < length; ++i)
            if (std::tolower(static_cast<unsigned char>(m_pos[i])) != w[i])
                return false;
        m_pos += length;
        return true;
    }

    const char* m_pos;
    const char* m_end;
};

} // namespace

bool DateTimeConvertor::to_date_time_int(int& date_out, int& time_out,
                                         const std::string& date_time)
{
    Reader in(date_time);
    int weekday = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int year = 0;
    in.blanks();
    bool parsed = in.name(WEEKDAYS, weekday);
    in.blanks();
    parsed = parsed && in.name(MONTHS, month);
    in.blanks();
    parsed = parsed && in.number(2, 1, 31, day);
    in.blanks();
    parsed = parsed && in.number(2, 0, 23, hour) && in.literal(':') &&
             in.number(2, 0, 59, minute) && in.literal(':') && in.number(2, 0, 60, second);
    in.blanks();
    parsed = parsed && in.number(4, 0, 9999, year);
    // Trailing text would mean the fields were read from something else, e.g. a fifth year
    // digit left over.
    in.blanks();
    if (!parsed || !in.at_end()) {
        VORN_ERROR("Date time " << date_time << " failure to parse for format "
                                << DATE_TIME_FORMAT);
        return false;
    }
    const int date = year * 10000 + (month + 1) * 100 + day;
    const int time = (hour * 10000 + minute * 100 + second) * 1000;
    VORN_INFO("Calculated date " << date << " time " << time);
    date_out = date;
    time_out = time;
    return true;
}

} // namespace replay
