// Converting reads of MD_Variant: every kind to each requested type, or BadVariantCast.

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "MD_Variant.h"

namespace MD {

namespace {

// A floating value has an integer only when it is a number inside the target's range: NaN
// reads as 0 and everything past the range as the nearest limit, so a corrupt price can never
// turn into an undefined conversion.
int32_t truncate_to_int32(double v) {
    if (std::isnan(v)) return 0;
    // 2147483648.0 is 2^31, the first value past INT32_MAX. The lower bound sits one below
    // INT32_MIN, because truncation toward zero maps anything in (-2147483649, -2147483648], such
    // as -2147483648.7, to INT32_MIN itself.
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t truncate_to_int64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // The lower bound is exclusive: -2^63 converts exactly, and the next double below it is
    // already out of range.
    if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Leading number of the text as strtol reads it (out-of-range text gives the long's limit).
long leading_long(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

}  // namespace

// Only CHAR and a non-empty STRING read as a char; a string gives its first character, so "xyz"
// gives 'x'. An empty string and every numeric kind throw.
char MD_Variant::CastChar() const {
    switch (type) {
    case CHAR:
        return data.cdata;
    case STRING:
        if (data.strdata->empty()) throw BadVariantCast();
        return (*data.strdata)[0];
    default:
        throw BadVariantCast();
    }
}

// EPOCH_NSEC, DATETIME, BUFFER and MAP throw. The others go through CastInt and keep the low 16
// bits: 70000 gives 4464, and 65535 gives -1.
short MD_Variant::CastShort() const {
    switch (type) {
    case SHORT:
        return data.sdata;
    case CHAR:
    case INT:
    case UINT:
    case INT64:
    case UINT64:
    case FLOAT:
    case DOUBLE:
    case STRING:
    case DUMMY:
        // Narrower than 32 bits only by its low 16 bits: the 32-bit value decides.
        return static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(CastInt())));
    default:
        throw BadVariantCast();
    }
}

// DUMMY reads as 0; DATETIME, EPOCH_NSEC, BUFFER and MAP throw.
int MD_Variant::CastInt() const {
    switch (type) {
    case DUMMY:
        return 0;
    case CHAR:
        return static_cast<signed char>(data.cdata);
    case SHORT:
        return data.sdata;
    case INT:
    case UINT:
        // UINT returns its stored bits, so 4294967295 reads as -1.
        return data.idata;
    case INT64:
    case UINT64:
        // Keeps the low 32 bits: 0x100000005 gives 5, and -1 stays -1.
        return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(data.i64data)));
    case FLOAT:
        return truncate_to_int32(data.fdata);
    case DOUBLE:
        return truncate_to_int32(data.ddata);
    case STRING:
        // strtol takes the leading digits, so "42abc" gives 42 and "abc" gives 0; the long is then
        // cut to its low 32 bits.
        return static_cast<int>(static_cast<uint32_t>(leading_long(*data.strdata)));
    default:
        throw BadVariantCast();
    }
}

// Goes through CastInt, so INT -1 gives 4294967295, and a DOUBLE of 5e9 first clamps to INT32_MAX.
unsigned int MD_Variant::CastUnsignedInt() const { return static_cast<unsigned int>(CastInt()); }

int64_t MD_Variant::CastInt64() const {
    switch (type) {
    case DUMMY:
        return 0;
    case CHAR:
        return static_cast<signed char>(data.cdata);
    case SHORT:
        return data.sdata;
    case INT:
        return data.idata;
    case UINT:
        // UINT is zero-extended: the stored -1 reads as 4294967295.
        return static_cast<uint32_t>(data.idata);
    case INT64:
    case UINT64:
        return data.i64data;
    case FLOAT:
        return truncate_to_int64(data.fdata);
    case DOUBLE:
        return truncate_to_int64(data.ddata);
    case STRING: {
        // Unlike the 32-bit reads, the whole text must be one number (blanks around it aside).
        std::string text = *data.strdata;
        boost::algorithm::trim(text);
        try {
            return boost::lexical_cast<int64_t>(text);
        } catch (const boost::bad_lexical_cast&) {
            // Any text that is not wholly one integer, such as "42abc", "" or one past INT64_MAX,
            // reads as 0 instead of throwing.
            return 0;
        }
    }
    case EPOCH_NSEC:
        return static_cast<int64_t>(data.etdata.epoch_ns);
    default:
        throw BadVariantCast();
    }
}

// Goes through CastInt64, so INT -1 gives 2^64 - 1.
uint64_t MD_Variant::CastUnsignedInt64() const { return static_cast<uint64_t>(CastInt64()); }

// Unlike CastDouble, EPOCH_NSEC throws here, as do DATETIME, BUFFER and MAP.
float MD_Variant::CastFloat() const {
    switch (type) {
    case DUMMY:
        return 0;
    case CHAR:
        return static_cast<signed char>(data.cdata);
    case SHORT:
        return data.sdata;
    case INT:
        return static_cast<float>(data.idata);
    case INT64:
        return static_cast<float>(data.i64data);
    case UINT:
        return static_cast<float>(static_cast<uint32_t>(data.idata));
    case UINT64:
        return static_cast<float>(static_cast<uint64_t>(data.i64data));
    case FLOAT:
        return data.fdata;
    case DOUBLE:
        return static_cast<float>(data.ddata);
    case STRING:
        // strtod reads the leading number, and text with none reads as 0.
        return static_cast<float>(std::strtod(data.strdata->c_str(), nullptr));
    default:
        throw BadVariantCast();
    }
}

double MD_Variant::CastDouble() const {
    switch (type) {
    case DUMMY:
        return 0;
    case CHAR:
        return static_cast<signed char>(data.cdata);
    case SHORT:
        return data.sdata;
    case INT:
        return data.idata;
    case INT64:
        return static_cast<double>(data.i64data);
    case UINT:
        return static_cast<uint32_t>(data.idata);
    case UINT64:
        return static_cast<double>(static_cast<uint64_t>(data.i64data));
    case FLOAT:
        return data.fdata;
    case DOUBLE:
        return data.ddata;
    case STRING:
        return std::strtod(data.strdata->c_str(), nullptr);
    case EPOCH_NSEC:
        return static_cast<double>(data.etdata.epoch_ns);
    default:
        throw BadVariantCast();
    }
}

// BUFFER throws, even when nested inside a map. A map prints its pairs in key order: INT keys 1
// and 2 with STRING values "a" and "b" give "(1, a), (2, b)", and an empty map gives "".
const std::string MD_Variant::CastString() const {
    switch (type) {
    case DUMMY:
        return std::string();
    case CHAR:
        return std::string(1, data.cdata);
    case STRING:
        return *data.strdata;
    case MAP: {
        std::string out;
        for (const auto& [k, v] : *data.mapdata) {
            if (!out.empty()) out += ", ";
            out += '(';
            out += k.CastString();
            out += ", ";
            out += v.CastString();
            out += ')';
        }
        return out;
    }
    case BUFFER:
        throw BadVariantCast();
    default:
        break;
    }

    std::ostringstream os;
    switch (type) {
    case SHORT:
        os << data.sdata;
        break;
    case INT:
        os << data.idata;
        break;
    case INT64:
        os << data.i64data;
        break;
    case UINT:
        os << static_cast<uint32_t>(data.idata);
        break;
    case UINT64:
        os << static_cast<uint64_t>(data.i64data);
        break;
    case FLOAT:
        // The float is widened to double before printing, so both kinds go through the same stream
        // formatting.
        os << static_cast<double>(data.fdata);
        break;
    case DOUBLE:
        os << data.ddata;
        break;
    case DATETIME:
        os << *data.dtdata;
        break;
    case EPOCH_NSEC:
        os << data.etdata.epoch_ns;
        break;
    default:
        throw BadVariantCast();
    }
    return os.str();
}

// Only an empty DUMMY variant converts to an empty buffer; every kind other than BUFFER throws.
const BufferHolder MD_Variant::CastBuffer() const {
    switch (type) {
    case DUMMY:
        return BufferHolder();
    case BUFFER:
        return *data.rawdata;
    default:
        throw BadVariantCast();
    }
}

const std::map<MD_Variant, MD_Variant> MD_Variant::CastMap() const {
    switch (type) {
    case DUMMY:
        return {};
    case MAP:
        return *data.mapdata;
    default:
        throw BadVariantCast();
    }
}

MD_Variant::operator char() const { return CastChar(); }
MD_Variant::operator unsigned int() const { return CastUnsignedInt(); }
MD_Variant::operator int64_t() const { return CastInt64(); }
MD_Variant::operator uint64_t() const { return CastUnsignedInt64(); }
MD_Variant::operator float() const { return CastFloat(); }
MD_Variant::operator double() const { return CastDouble(); }
// Only a DATETIME converts; this does no conversion and throws on every other kind.
MD_Variant::operator MD_DateTime() const { return DateTime(); }
MD_Variant::operator MD_EpochNS() const {
    if (type == EPOCH_NSEC) return data.etdata;
    // Other kinds go through CastUnsignedInt64: STRING "15" gives 15 ns, INT -1 gives 2^64 - 1,
    // and DATETIME throws.
    return MD_EpochNS{CastUnsignedInt64()};
}
MD_Variant::operator std::string() const { return CastString(); }

}  // namespace MD
