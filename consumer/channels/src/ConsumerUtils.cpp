#include "private/ConsumerUtils.h"

#include "ISocket.h"
#include "vorn_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Korvane::Datafeed::ConsumerUtils {

std::string bytes_to_hex(const unsigned char* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string bytes_to_hex(const std::string& bytes)
{
    return bytes_to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string log_excerpt(const std::string& text)
{
    if (text.size() <= MAX_LOGGED_SERVER_TEXT)
        return text;
    return text.substr(0, MAX_LOGGED_SERVER_TEXT) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace {

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

FileReadResult refuse(const std::string& path, const std::string& why)
{
    VORN_ERROR("Ignoring " << path << ": " << why);
    return FileReadResult::REFUSED;
}

} // namespace

FileReadResult read_small_file(const std::string& path, size_t limit, std::string& contents)
{
    contents.clear();
    // Looked at before the open: opening a FIFO for reading waits for a writer, and opening a
    // device may do things of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return FileReadResult::ABSENT;
    const std::string limit_text = "larger than " + std::to_string(limit) + " bytes";
    if (!S_ISREG(info.st_mode))
        return refuse(path, "not a regular file");
    if (static_cast<uintmax_t>(info.st_size) > limit)
        return refuse(path, limit_text);
    // The path may have been replaced since the look: O_NONBLOCK keeps even a FIFO's open from
    // waiting, and the open file is looked at again.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return FileReadResult::ABSENT;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(path, "not a regular file");
    // One byte beyond the limit shows a file that grew past it since the look.
    std::string read(limit + 1, '\0');
    size_t filled = 0;
    while (filled < read.size()) {
        const ssize_t n = ::read(fd.get(), read.data() + filled, read.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(path, std::string("read failed: ") + std::strerror(errno));
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    if (filled > limit)
        return refuse(path, limit_text);
    read.resize(filled);
    contents = std::move(read);
    return FileReadResult::READ;
}

Error send_subscription(qmx::ISocket& socket, bool subscribe, const std::string& topic,
                        const std::string& channel, const std::string& id)
{
    const std::string verb = subscribe ? "subscribe to" : "unsubscribe from";
    const std::string shown = bytes_to_hex(topic);
    const std::string failure = "Unable to " + verb + " " + shown + ": ";
    // The XSUB convention: the first byte says subscribe (1) or unsubscribe (0), the rest is
    // the topic as the publisher matches it.
    zmq::message_t frame(topic.size() + 1);
    auto* bytes = frame.data<unsigned char>();
    bytes[0] = subscribe ? 1 : 0;
    if (!topic.empty())
        std::memcpy(bytes + 1, topic.data(), topic.size());
    bool sent = false;
    try {
        sent = socket.send(frame, ZMQ_DONTWAIT);
    } catch (const zmq::error_t& e) {
        VORN_ERROR(failure << e.what());
        return Error(Error::INVALID_ARGUMENT, failure + e.what());
    }
    if (!sent) {
        const std::string text = failure + "Failed to send subscription message to server";
        VORN_ERROR(text);
        return Error(Error::CONNECTION_ERROR, text);
    }
    VORN_CATDEBUG(vorn::DEB_TRACE, channel << " " << id << " " << (subscribe ? "subscribing to" : "unsubscribing from")
                                           << " " << shown);
    return Error::NoError;
}


} // namespace Korvane::Datafeed::ConsumerUtils
