/*
 * Holds an error's code and description in a heap-allocated ErrorImpl that each Error owns alone.
 * Copying makes a new record, assignment overwrites the record in place, and the destructor
 * deletes it. A default Error carries NO_ERROR with an empty description, as does the shared
 * NoError.
 */
#include "tickwire/Error.h"

namespace Korvane::Datafeed {

class ErrorImpl {
public:
    ErrorImpl() : code(Error::NO_ERROR) {}
    ErrorImpl(Error::ErrorCode code_, const std::string& description_)
        : code(code_), description(description_)
    {
    }

    Error::ErrorCode code;
    std::string description;
};

const Error Error::NoError;

Error::Error() : m_impl(new ErrorImpl) {}

Error::Error(ErrorCode code, const std::string& description) : m_impl(new ErrorImpl(code, description)) {}

Error::Error(const Error& other) : m_impl(new ErrorImpl(*other.m_impl)) {}

Error::~Error() { delete m_impl; }

Error& Error::operator=(const Error& other)
{
    // The record stays in place, so references to it remain this error's.
    if (this != &other) *m_impl = *other.m_impl;
    return *this;
}

Error::ErrorCode Error::code() const { return m_impl->code; }

const std::string& Error::description() const { return m_impl->description; }

bool Error::operator==(const Error& other) const
{
    // Both parts must match, so two errors with one code but different descriptions are unequal.
    return m_impl->code == other.m_impl->code && m_impl->description == other.m_impl->description;
}

bool Error::operator!=(const Error& other) const { return !(*this == other); }

} // namespace Korvane::Datafeed
