#include "read_block.h"

#include <mutex>
#include <new>
#include <vector>

namespace replay {
namespace {

// Blocks given back, for the next file read: a file in flight holds a few batches' worth.
// Process-wide and never destroyed, so that a block given back late, on any thread, still
// finds it.
struct FreeBlocks {
    static constexpr size_t KEPT = 32;
    std::mutex mutex;
    std::vector<ReadBlock*> blocks;
};

FreeBlocks& free_blocks()
{
    static auto* const blocks = new FreeBlocks;
    return *blocks;
}

} // namespace

ReadBlock* ReadBlock::take(size_t capacity)
{
    if (capacity <= STANDARD) {
        capacity = STANDARD;
        FreeBlocks& free = free_blocks();
        const std::lock_guard<std::mutex> lock(free.mutex);
        if (!free.blocks.empty()) {
            ReadBlock* block = free.blocks.back();
            free.blocks.pop_back();
            block->m_holders.store(1, std::memory_order_relaxed);
            return block;
        }
    }
    static_assert(sizeof(ReadBlock) % alignof(ReadBlock) == 0);
    void* memory =
        ::operator new(sizeof(ReadBlock) + capacity, std::align_val_t(alignof(ReadBlock)));
    return new (memory) ReadBlock(capacity);
}

void ReadBlock::release()
{
    if (m_holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (m_capacity == STANDARD) {
        FreeBlocks& free = free_blocks();
        const std::lock_guard<std::mutex> lock(free.mutex);
        if (free.blocks.size() < FreeBlocks::KEPT) {
            free.blocks.push_back(this);
            return;
        }
    }
    destroy(this);
}

void ReadBlock::destroy(ReadBlock* block)
{
    block->~ReadBlock();
    ::operator delete(block, std::align_val_t(alignof(ReadBlock)));
}

zmq::message_t ReadBlock::frame(const char* bytes, size_t size)
{
    zmq::message_t frame(const_cast<char*>(bytes), size,
                         [](void*, void* hint) { static_cast<ReadBlock*>(hint)->release(); },
                         this);
    // Only once the frame is made: a frame that could not be made never lets go.
    hold();
    return frame;
}

FrameArena::~FrameArena()
{
    if (m_block != nullptr)
        m_block->release();
}

char* FrameArena::room(size_t size)
{
    if (m_block == nullptr || m_used + size > m_block->capacity()) {
        ReadBlock* const block = ReadBlock::take(size);
        if (m_block != nullptr)
            m_block->release();
        m_block = block;
        m_used = 0;
    }
    return m_block->data() + m_used;
}

zmq::message_t FrameArena::frame(size_t size)
{
    zmq::message_t made = m_block->frame(m_block->data() + m_used, size);
    // Frames start on 8-byte boundaries, so that their words can be read in place.
    m_used += (size + 7) & ~size_t{7};
    return made;
}

} // namespace replay
