// Blocks of a data file as it is read, shared by the runs of lines that lie in them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zmq.hpp>

namespace replay {

// A block of bytes read from a data file, counted by its holders: the file while it reads
// into the block, and every frame that carries lines out of it. A Filter thread then reads
// the lines where the file put them, and the last holder to let go gives the block back for
// reuse, so that reading a recording allocates no memory per line or run, and the thread
// that frees a block takes no lock of the thread that took it.
class ReadBlock {
public:
    // The size of a block that is given back for reuse.
    static constexpr size_t STANDARD = 256 * 1024;

    // A block of at least capacity bytes, held once by the caller. A standard block comes
    // from those given back where there is one.
    static ReadBlock* take(size_t capacity = STANDARD);

    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    size_t capacity() const { return m_capacity; }

    void hold() { m_holders.fetch_add(1, std::memory_order_relaxed); }
    // The last release gives the block back: it must not be used after its holder's release.
    void release();

    // A frame of the size bytes at bytes, which lie in this block: it holds the block until
    // it is closed, and copies nothing.
    zmq::message_t frame(const char* bytes, size_t size);

    ReadBlock(const ReadBlock&) = delete;
    ReadBlock& operator=(const ReadBlock&) = delete;

private:
    explicit ReadBlock(size_t capacity) : m_capacity(capacity) {}
    ~ReadBlock() = default;
    static void destroy(ReadBlock* block);

    // On a cache line of its own, the block's bytes starting on the next: Filters let go of
    // the block while the file still reads into it.
    alignas(64) std::atomic<uint32_t> m_holders{1};
    size_t m_capacity;
};

// Small frames written one after another into blocks, each frame holding its block: a frame
// that another thread closes then gives back no heap chunk to the thread that made it, which
// would have to take that thread's allocator lock.
class FrameArena {
public:
    FrameArena() = default;
    ~FrameArena();
    FrameArena(const FrameArena&) = delete;
    FrameArena& operator=(const FrameArena&) = delete;

    // Room for size bytes, to be written before frame(size) is called.
    char* room(size_t size);
    // The frame of the size bytes at the last room given.
    zmq::message_t frame(size_t size);

private:
    ReadBlock* m_block = nullptr;
    size_t m_used = 0;
};

} // namespace replay
