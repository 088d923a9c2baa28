// The factories that pick a message's encoding from its protocol number.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MD_IterMap.h"
#include "MD_Message.h"
#include "MD_MsgT.h"
#include "MD_file_utils.h"
#include "MD_mInt.h"

namespace MD {

namespace {

typedef PROTOCOLS::MsgProtocol MsgProtocol;

// The last protocol number accepted from the file. A later unreadable or unacceptable file
// keeps it, so it is never reset to the default. Concurrent re-reads may each store one.
std::atomic<int32_t> retval{PROTOCOLS::MSGT};

MsgProtocol PreferredProto() {
    const std::string path = file_search("message/preferred.conf", CONFIG_PATH);
    std::ifstream in(path);
    std::string token;
    if (path.empty() || !in || !(in >> token))
        return static_cast<MsgProtocol>(retval.load(std::memory_order_relaxed));
    // Only the first word counts, read as strtol reads it, and only its low 8 bits: the
    // number is a protocol byte.
    const uint8_t x = static_cast<uint8_t>(std::strtol(token.c_str(), nullptr, 10));
    if (x > PROTOCOLS::NONE && x <= PROTOCOLS::MAX) retval.store(x, std::memory_order_relaxed);
    return static_cast<MsgProtocol>(retval.load(std::memory_order_relaxed));
}

}  // namespace

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const uint8_t* buffer, uint32_t size,
                                                        const Allocator& allocator) {
    // A frame without bytes names no encoding: there is no first byte to read.
    if (!buffer || size == 0) return nullptr;
    switch (buffer[0]) {
        case PROTOCOLS::MINT: return std::make_unique<mInt>(buffer, size, allocator);
        case PROTOCOLS::MSGT: return std::make_unique<MsgT>(buffer, size, allocator);
        case PROTOCOLS::ITERMAP: return std::make_unique<IterMap>(buffer, size, allocator);
        default: return nullptr;
    }
}

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const uint8_t* buffer, uint32_t size) {
    return createFromBytes(buffer, size, DEFAULT_ALLOCATOR);
}

std::unique_ptr<MD_Message> MD_Message::createFromPB(uint8_t protocol_byte) {
    switch (protocol_byte) {
        case PROTOCOLS::MINT: return std::make_unique<mInt>(true);
        case PROTOCOLS::MSGT: return std::make_unique<MsgT>(true);
        case PROTOCOLS::ITERMAP: return std::make_unique<IterMap>(true);
        default: return nullptr;
    }
}

std::unique_ptr<MD_Message> MD_Message::createPreferred(bool check_initial_only) {
    // Fixed by the first call, whatever its argument.
    static const MsgProtocol preferred_proto = PreferredProto();
    if (check_initial_only) return createFromPB(static_cast<uint8_t>(preferred_proto));
    return createFromPB(static_cast<uint8_t>(PreferredProto()));
}

}  // namespace MD
