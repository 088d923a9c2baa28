#include "cache.h"

#include <MD_Message.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace replay {

// Filled message by message, a block would instead take a page fault per page on first touch,
// and on a virtual machine those faults cost more than writing the bytes does. Advice only:
// where the kernel refuses it, the pages come by faults as before.
void make_present(char* data, size_t size)
{
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void CachedMessages::push_back(const std::unique_ptr<MD::MD_Message>& message)
{
    if (message)
        (void)append(message->getBinary(), message->getSize());
}

bool CachedMessages::append(const void* bytes, size_t size)
{
    if (size == 0 || size > std::numeric_limits<uint32_t>::max())
        return false;
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < size) {
        const size_t grown = std::clamp(m_capacity / 4, MIN_BLOCK, MAX_BLOCK);
        Block block;
        block.capacity = std::max(grown, size);
        block.data = std::make_unique_for_overwrite<char[]>(block.capacity);
        make_present(block.data.get(), block.capacity);
        m_blocks.push_back(std::move(block));
        m_capacity += m_blocks.back().capacity;
    }
    Block& block = m_blocks.back();
    char* at = block.data.get() + block.used;
    record(at, size);
    std::memcpy(at, bytes, size);
    block.used += size;
    return true;
}

void CachedMessages::record(const char* at, size_t size)
{
    if (m_messages.size() == m_messages.capacity() || m_sizes.size() == m_sizes.capacity())
        grow_records();
    m_messages.push_back(at);
    m_sizes.push_back(static_cast<uint32_t>(size));
}

void CachedMessages::grow_records()
{
    const size_t room = std::max<size_t>(2 * m_messages.size(), 1);
    // A failure leaves both as they were, or the first one with room it does not use.
    m_messages.reserve(room);
    m_sizes.reserve(room);
}

bool CachedMessages::hold(const std::shared_ptr<const char>& block)
{
    if (!block)
        return false;
    // Holders of one block may point at different places in it (a run's holder points at
    // its first message), so blocks are told apart by their owners. The runs a topic links
    // come from a few blocks that the Filters fill at once, so the last few held are the
    // only ones to compare with.
    constexpr size_t RECENT = 8;
    const size_t held = m_shared.size();
    for (size_t back = 1; back <= std::min(held, RECENT); ++back) {
        const std::shared_ptr<const char>& other = m_shared[held - back];
        if (!other.owner_before(block) && !block.owner_before(other))
            return true;
    }
    m_shared.push_back(block);
    return true;
}

bool CachedMessages::link(const std::shared_ptr<const char>& block, const char* bytes,
                          size_t size)
{
    if (size == 0 || size > std::numeric_limits<uint32_t>::max() || !hold(block))
        return false;
    add_linked(bytes, static_cast<uint32_t>(size));
    return true;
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
    return m_capacity + m_shared_bytes + m_messages.capacity() * sizeof(const char*) +
           m_sizes.capacity() * sizeof(uint32_t) + m_blocks.capacity() * sizeof(Block) +
           m_shared.capacity() * sizeof(std::shared_ptr<const char>);
}

std::shared_ptr<char> new_block(size_t size)
{
    // A block of whole huge pages is aligned to them and asks for them: its memory then takes
    // one page fault per 2 MiB instead of one per 4 KiB, where first touches are costly.
    constexpr size_t HUGE_PAGE = 2 * 1024 * 1024;
    if (size % HUGE_PAGE == 0) {
        void* memory = nullptr;
        if (posix_memalign(&memory, HUGE_PAGE, size) != 0)
            throw std::bad_alloc();
        std::shared_ptr<char> block(static_cast<char*>(memory), [](char* p) { std::free(p); });
        (void)madvise(memory, size, MADV_HUGEPAGE);
        make_present(block.get(), size);
        return block;
    }
    std::shared_ptr<char> block(new char[size], std::default_delete<char[]>());
    make_present(block.get(), size);
    return block;
}

} // namespace replay
