#pragma once
// Loads and stores of wire integers at any alignment. MsgT numbers are big-endian, the time
// types and every mInt / IterMap number little-endian; floats and doubles travel as the bits of
// a 32- or 64-bit integer.

#include <bit>
#include <cstdint>
#include <cstring>

namespace MD {

namespace detail {
template <class T>
inline T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
}  // namespace detail

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the library runs on little-endian hosts");

inline uint16_t getint16be(const void* p) { return __builtin_bswap16(detail::load<uint16_t>(p)); }
inline uint32_t getint32be(const void* p) { return __builtin_bswap32(detail::load<uint32_t>(p)); }
inline uint64_t getint64be(const void* p) { return __builtin_bswap64(detail::load<uint64_t>(p)); }
inline void setint16be(void* p, uint16_t v) { detail::store(p, __builtin_bswap16(v)); }
inline void setint32be(void* p, uint32_t v) { detail::store(p, __builtin_bswap32(v)); }
inline void setint64be(void* p, uint64_t v) { detail::store(p, __builtin_bswap64(v)); }

inline uint16_t getint16le(const void* p) { return detail::load<uint16_t>(p); }
inline uint32_t getint32le(const void* p) { return detail::load<uint32_t>(p); }
inline uint64_t getint64le(const void* p) { return detail::load<uint64_t>(p); }
inline void setint16le(void* p, uint16_t v) { detail::store(p, v); }
inline void setint32le(void* p, uint32_t v) { detail::store(p, v); }
inline void setint64le(void* p, uint64_t v) { detail::store(p, v); }

// IEEE single and double values as the bits of a 32- or 64-bit integer in either byte order.
inline float getfloatbe(const void* p) { return std::bit_cast<float>(getint32be(p)); }
inline double getdoublebe(const void* p) { return std::bit_cast<double>(getint64be(p)); }
inline void setfloatbe(void* p, float v) { setint32be(p, std::bit_cast<uint32_t>(v)); }
inline void setdoublebe(void* p, double v) { setint64be(p, std::bit_cast<uint64_t>(v)); }
inline float getfloatle(const void* p) { return std::bit_cast<float>(getint32le(p)); }
inline double getdoublele(const void* p) { return std::bit_cast<double>(getint64le(p)); }
inline void setfloatle(void* p, float v) { setint32le(p, std::bit_cast<uint32_t>(v)); }
inline void setdoublele(void* p, double v) { setint64le(p, std::bit_cast<uint64_t>(v)); }

}  // namespace MD
