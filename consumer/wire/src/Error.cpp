/*
 * Each Error owns its own heap record holding the code and the text. An Error that has been moved
 * from holds no record and reads as NO_ERROR with empty text. A copy always gets a fresh record.
 * Assignment into an error that still has a record overwrites that record rather than replacing
 * it. Equality compares code and text through the accessors, so a moved-from error equals a
 * default one.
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

namespace {

// What an error that was moved from reads as.
const std::string& no_description()
{
    static const std::string empty;
    return empty;
}

} // namespace

Error::Error() : m_impl(new ErrorImpl) {}

Error::Error(ErrorCode code, const std::string& description) : m_impl(new ErrorImpl(code, description)) {}

// Copying a moved-from error yields a fresh NO_ERROR record, so the copy is never left without a
// record.
Error::Error(const Error& other)
    : m_impl(other.m_impl != nullptr ? new ErrorImpl(*other.m_impl) : new ErrorImpl)
{
}

// Leaves other without a record, which is why every member below checks for null before use.
Error::Error(Error&& other) noexcept : m_impl(other.m_impl) { other.m_impl = nullptr; }

Error::~Error() { delete m_impl; }

Error& Error::operator=(const Error& other)
{
    if (this == &other) return *this;
    if (m_impl == nullptr) {
        m_impl = other.m_impl != nullptr ? new ErrorImpl(*other.m_impl) : new ErrorImpl;
        return *this;
    }
    // The record stays in place, so references to it remain this error's.
    if (other.m_impl != nullptr)
        *m_impl = *other.m_impl;
    else
        *m_impl = ErrorImpl();
    return *this;
}

Error& Error::operator=(Error&& other) noexcept
{
    if (this == &other) return *this;
    if (m_impl == nullptr) {
        m_impl = other.m_impl;
        other.m_impl = nullptr;
        return *this;
    }
    // As in the copy, the record stays in place; only the text's buffer changes hands.
    if (other.m_impl != nullptr) {
        m_impl->code = other.m_impl->code;
        m_impl->description = std::move(other.m_impl->description);
        // Clears the source so it reads as no error, the same as an error that has no record.
        other.m_impl->code = NO_ERROR;
        other.m_impl->description.clear();
    } else {
        m_impl->code = NO_ERROR;
        m_impl->description.clear();
    }
    return *this;
}

Error::ErrorCode Error::code() const { return m_impl != nullptr ? m_impl->code : NO_ERROR; }

const std::string& Error::description() const
{
    return m_impl != nullptr ? m_impl->description : no_description();
}

bool Error::operator==(const Error& other) const
{
    return code() == other.code() && description() == other.description();
}

bool Error::operator!=(const Error& other) const { return !(*this == other); }

} // namespace Korvane::Datafeed
