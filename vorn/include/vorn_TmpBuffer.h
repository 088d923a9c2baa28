// A byte vector that keeps up to N bytes inside itself and takes a heap block only when it must
// grow: for protocol messages and look-up buffers that are nearly always small.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorn {

template <size_t N>
class TmpBuffer {
public:
    TmpBuffer() : _data(_tmp_buff), _capacity(N), _size(0) { _tmp_buff[0] = 0; }
    ~TmpBuffer()
    {
        if (_data != _tmp_buff)
            std::free(_data);
    }

    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    unsigned char* begin() { return _data; }
    const unsigned char* begin() const { return _data; }
    unsigned char* end() { return _data + _size; }
    const unsigned char* end() const { return _data + _size; }
    unsigned char& operator[](size_t i) { return _data[i]; }
    const unsigned char& operator[](size_t i) const { return _data[i]; }

    // Room for x bytes; grows to at least twice the capacity so that appends stay amortised.
    // Throws std::bad_alloc when the heap refuses.
    void reserve(size_t x)
    {
        if (x <= _capacity)
            return;
        const size_t cap = x > 2 * _capacity ? x : 2 * _capacity;
        auto* block = static_cast<unsigned char*>(std::malloc(cap + 1));
        if (block == nullptr)
            throw std::bad_alloc();
        std::memcpy(block, _data, _size);
        if (_data != _tmp_buff)
            std::free(_data);
        _data = block;
        _capacity = cap;
    }

    size_t append(const void* data, size_t len)
    {
        reserve(_size + len);
        if (len != 0)
            std::memcpy(_data + _size, data, len);
        _size += len;
        return len;
    }
    // Returns the number of bytes appended, 1.
    size_t append(unsigned char byte)
    {
        reserve(_size + 1);
        _data[_size++] = byte;
        return 1;
    }

    void clear() { _size = 0; }
    // New bytes are zero.
    void resize(size_t n)
    {
        reserve(n);
        if (n > _size)
            std::memset(_data + _size, 0, n - _size);
        _size = n;
    }
    void assign(const void* data, size_t len)
    {
        clear();
        append(data, len);
    }
    void assign(const unsigned char* first, const unsigned char* last)
    {
        assign(first, static_cast<size_t>(last - first));
    }
    // Removes len bytes from pos (both cut to the bytes in use).
    void erase(size_t pos, size_t len)
    {
        if (pos >= _size)
            return;
        if (len > _size - pos)
            len = _size - pos;
        std::memmove(_data + pos, _data + pos + len, _size - pos - len);
        _size -= len;
    }

    // The bytes as a terminated text; the terminator sits in the spare byte past the capacity.
    const char* c_str()
    {
        _data[_size] = 0;
        return reinterpret_cast<const char*>(_data);
    }
    char* c_str_nc()
    {
        _data[_size] = 0;
        return reinterpret_cast<char*>(_data);
    }

    // Direct writes: room for n more bytes, the position to write them, then how many were
    // written (at most the room made).
    unsigned char* reserve_write(size_t n)
    {
        reserve(_size + n);
        return _data + _size;
    }
    unsigned char* get_data_for_writing() { return _data + _size; }
    void commit_write(size_t n) { _size = n > _capacity - _size ? _capacity : _size + n; }

private:
    // Stack only: a buffer meant to spare the heap has no business on it, and a copy would
    // share or lose the heap block.
    TmpBuffer(const TmpBuffer&) = delete;
    TmpBuffer& operator=(const TmpBuffer&) = delete;
    static void* operator new(size_t) = delete;
    static void* operator new[](size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

    unsigned char* _data;
    unsigned char _tmp_buff[N + 1];
    size_t _capacity;
    size_t _size;
};

} // namespace vorn
