// Output-stream helpers of the runtime library: the log-context hook, hex dumps, escaped
// container printing, printable times and argument vectors, and wide text on narrow streams.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn {

using sys_time_t = time_t;

namespace Detail::VornOStream {

using log_context_cb = std::ostream& (*)(std::ostream&);

// Installed before other threads log: the hook is read without a lock. Null removes it.
void set_log_context_cb(log_context_cb cb);

// Every log statement passes its string stream through here before writing its text; an
// installed callback may add a context prefix or return another stream.
std::ostream& _vorn_log_context(std::ostream& os);

// Wide text written to a narrow stream through the global locale's conversion; characters that
// do not convert are skipped.
std::ostream& operator<<(std::ostream& os, const std::wstring& x);
std::ostream& operator<<(std::ostream& os, const wchar_t* x);
std::ostream& operator<<(std::ostream& os, wchar_t ch);

} // namespace Detail::VornOStream

// Writes val with a backslash before each of ( ) [ \ ] { | }.
std::ostream& escape_container_string(std::ostream& os, const std::string& val);
std::wostream& escape_container_string(std::wostream& os, const std::string& val);

// "[  ]" for an empty container, else "[ {a}, {b} ]"; string elements are escaped, other
// elements written with their own inserter.
template <class Container>
std::ostream& print_container(std::ostream& os, const Container& val)
{
    auto it = std::begin(val);
    const auto end = std::end(val);
    if (it == end)
        return os << "[  ]";
    const char* sep = "[ {";
    for (; it != end; ++it) {
        os << sep;
        if constexpr (std::is_convertible_v<decltype(*it), std::string_view>)
            escape_container_string(os, std::string(std::string_view(*it)));
        else
            os << *it;
        os << "}";
        sep = ", {";
    }
    return os << " ]";
}

// Local time "MM/DD/YY hh:mm:ss", with ".mmm" from m when m is 0 or more.
struct print_time {
    sys_time_t t;
    int m;
    explicit print_time(sys_time_t t_) : t(t_), m(-1) {}
    print_time(sys_time_t t_, int m_) : t(t_), m(m_) {}
};

// " argc:N { {arg0}, {arg1} }"
struct args_dump {
    int argc;
    char** argv;
    args_dump(int argc_, char** argv_) : argc(argc_), argv(argv_) {}
};

// Sixteen bytes a line: address, hex pairs, printable characters. Bytes matching the POSIX
// basic regular expression highlight_str are shown in bold red; the pattern text must live for
// the whole process, since compiled patterns are cached by its address.
struct hex_dump {
    const void* buff;
    size_t size;
    size_t begin_addr;
    size_t max_size;
    const char* highlight_str;
    hex_dump(const void* buff_, size_t size_, size_t begin_addr_ = 0,
             size_t max_size_ = 4294967295u, const char* highlight_str_ = nullptr)
        : buff(buff_), size(size_), begin_addr(begin_addr_), max_size(max_size_),
          highlight_str(highlight_str_)
    {
    }
};

std::ostream& operator<<(std::ostream& os, const print_time& val);
std::wostream& operator<<(std::wostream& os, const print_time& val);
std::ostream& operator<<(std::ostream& os, const args_dump& val);
std::wostream& operator<<(std::wostream& os, const args_dump& val);
// Writes the dump and flushes the stream.
std::ostream& operator<<(std::ostream& os, const hex_dump& val);
std::wostream& operator<<(std::wostream& os, const hex_dump& val);

// The same sixteen-byte layout to a stdio file, addresses counted from start; flushes fp.
void hexdump_file(const void* buff, int size, int start, FILE* fp);

} // namespace vorn
