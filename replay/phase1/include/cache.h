// The per-topic cache that Phase 1 fills and Phase 2 streams from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <MD_Message.h>

namespace replay {

// One cached message, made on demand from its stored bytes: a market-data message of the
// encoding it was stored in, owned by this handle. Changing it leaves the cache as it was.
class CachedMessage {
public:
    explicit CachedMessage(std::unique_ptr<MD::MD_Message> message)
        : m_message(std::move(message))
    {
    }

    MD::MD_Message& operator*() const { return *m_message; }
    MD::MD_Message* operator->() const { return m_message.get(); }
    MD::MD_Message* get() const { return m_message.get(); }
    std::unique_ptr<MD::MD_Message> release() { return std::move(m_message); }

private:
    std::unique_ptr<MD::MD_Message> m_message;
};

// The messages of one topic in their order, each kept as its encoded bytes and nothing else:
// a recording of millions of lines must fit in memory, and a whole message object (buffer
// block, field index, pool handles) costs many times its bytes. The bytes lie back to back
// in blocks, so that a message costs its encoded size, a 4-byte length and an 8-byte
// reference. A block is either the topic's own, filled by copies, or one that a Filter filled
// with the messages of a run and that the topics of that run share: the thread that fills the
// cache then only links messages, and never touches their bytes.
class CachedMessages {
public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CachedMessage;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = CachedMessage;

        const_iterator() = default;
        const_iterator(const CachedMessages* owner, size_t index) : m_owner(owner), m_index(index)
        {
        }
        CachedMessage operator*() const { return (*m_owner)[m_index]; }
        const_iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator old = *this;
            ++m_index;
            return old;
        }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }

    private:
        const CachedMessages* m_owner = nullptr;
        size_t m_index = 0;
    };

    CachedMessages() = default;
    CachedMessages(CachedMessages&&) noexcept = default;
    CachedMessages& operator=(CachedMessages&&) noexcept = default;
    CachedMessages(const CachedMessages&) = delete;
    CachedMessages& operator=(const CachedMessages&) = delete;

    // Appends a copy of the message's encoded bytes; a null message is not appended.
    void push_back(const std::unique_ptr<MD::MD_Message>& message);
    // Appends encoded bytes as they are. False, nothing appended, for no bytes or more than
    // 4 GiB.
    bool append(const void* bytes, size_t size);
    // Appends the message of size bytes at bytes, which lie in block and stay there unchanged
    // for as long as block is held; the block is held as long as this topic is. Same refusals
    // as append().
    bool link(const std::shared_ptr<const char>& block, const char* bytes, size_t size);
    // link() for many messages of one block, as the thread that fills the cache links a run:
    // hold() the block once (false, nothing held, for none), then add_linked() each message,
    // which must lie in that block and have at least one byte (a size is 32 bits wide).
    bool hold(const std::shared_ptr<const char>& block);
    void add_linked(const char* bytes, uint32_t size)
    {
        if (m_messages.size() == m_messages.capacity() || m_sizes.size() == m_sizes.capacity())
            grow_records();
        // Room was made for both: neither can throw and leave the other longer.
        m_messages.push_back(bytes);
        m_sizes.push_back(size);
        m_shared_bytes += size;
    }

    size_t size() const { return m_messages.size(); }
    bool empty() const { return m_messages.empty(); }

    // The message at index, rebuilt from its bytes with the message library's default pools.
    // Null inside when its bytes name no encoding.
    CachedMessage operator[](size_t index) const;
    CachedMessage at(size_t index) const;

    // The encoded bytes of the message at index.
    const unsigned char* bytes(size_t index) const
    {
        return reinterpret_cast<const unsigned char*>(m_messages[index]);
    }
    uint32_t bytes_size(size_t index) const { return m_sizes[index]; }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_messages.size()); }

    // Heap bytes held: the own blocks and the references, by capacity, and the bytes of the
    // messages in shared blocks (which hold nothing else).
    size_t memory_bytes() const;

private:
    // A new block is a quarter of what the topic holds already, within these bounds (or as
    // large as the one message that needs more), so that a topic of a few messages takes
    // little and the room not yet used stays a small part of a large one.
    static constexpr size_t MIN_BLOCK = 1024;
    static constexpr size_t MAX_BLOCK = 1024 * 1024;

    struct Block {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t used = 0;
    };

    std::vector<Block> m_blocks;
    size_t m_capacity = 0; // of all own blocks
    // The shared blocks that hold messages of this topic, each once, and the bytes of those
    // messages.
    std::vector<std::shared_ptr<const char>> m_shared;
    size_t m_shared_bytes = 0;
    // The start and the size of every message, in order.
    std::vector<const char*> m_messages;
    std::vector<uint32_t> m_sizes;

    // Records where a message starts and its size, both or neither.
    void record(const char* at, size_t size);
    // Room for at least one more record in both vectors, twice what they have, as appending
    // one by one would make.
    void grow_records();
};

// Makes the pages of a new block of memory present in one call, so that filling it takes no
// page fault per page.
void make_present(char* data, size_t size);
// A new block of memory of size bytes, present already, freed when the last holder lets go.
std::shared_ptr<char> new_block(size_t size);

// Upper-case topic text to the messages of that topic, in the order of their lines in the
// data files (files in command-line order). Only the File Market Data thread writes it, during
// Phase 1; afterwards it is only read.
using Cache = std::unordered_map<std::string, CachedMessages>;

} // namespace replay
