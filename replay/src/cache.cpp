#include "cache.h"

#include <MD_Message.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace replay {
namespace {

// Makes the pages of a new block present in one call. Filled message by message, a block
// would instead take a page fault per page on first touch, and on a virtual machine those
// faults cost the one thread that fills the cache more than copying the bytes does. Advice
// only: where the kernel refuses it, the pages come by faults as before.
void populate(char* data, size_t size)
{
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

} // namespace

void CachedMessages::push_back(const std::unique_ptr<MD::MD_Message>& message)
{
    if (message)
        (void)append(message->getBinary(), message->getSize());
}

bool CachedMessages::append(const void* bytes, size_t size)
{
    if (size == 0 || size > std::numeric_limits<uint32_t>::max())
        return false;
    const size_t need = sizeof(uint32_t) + size;
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < need) {
        const size_t grown = std::clamp(m_capacity / 4, MIN_BLOCK, MAX_BLOCK);
        Block block;
        block.capacity = std::max(grown, need);
        block.data = std::make_unique_for_overwrite<char[]>(block.capacity);
        populate(block.data.get(), block.capacity);
        m_messages.reserve(m_messages.size() + 1); // may throw before the block is kept
        m_blocks.push_back(std::move(block));
        m_capacity += m_blocks.back().capacity;
    }
    Block& block = m_blocks.back();
    char* at = block.data.get() + block.used;
    const auto length = static_cast<uint32_t>(size);
    m_messages.push_back(at);
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + sizeof length, bytes, size);
    block.used += need;
    return true;
}

uint32_t CachedMessages::bytes_size(size_t index) const
{
    uint32_t length = 0;
    std::memcpy(&length, m_messages[index], sizeof length);
    return length;
}

CachedMessage CachedMessages::operator[](size_t index) const
{
    return CachedMessage(MD::MD_Message::createFromBytes(bytes(index), bytes_size(index)));
}

CachedMessage CachedMessages::at(size_t index) const
{
    if (index >= m_messages.size())
        throw std::out_of_range("cached message index out of range");
    return (*this)[index];
}

size_t CachedMessages::memory_bytes() const
{
    return m_capacity + m_messages.capacity() * sizeof(const char*) +
           m_blocks.capacity() * sizeof(Block);
}

} // namespace replay
