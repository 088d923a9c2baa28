#include "MD_Message.h"

#include <cstring>
#include <functional>
#include <iostream>

#include "MD_MsgPrinter.h"

namespace MD {

namespace {

constexpr size_t k_max_view = 65535;  // a String or Buffer view has a 16-bit size

typedef MD_Message::FieldID FieldID;

// Reads one field of `src` with the typed getter and writes it into `dst`, adding it or,
// when that is refused (the id is present), updating it.
template <class T>
void copyField(MD_Message& dst, const MD_Message& src, FieldID id,
               bool (MD_Message::*getter)(FieldID, T&) const,
               bool (MD_Message::*adder)(FieldID, T), bool (MD_Message::*updater)(FieldID, T)) {
    T value{};
    if (!(src.*getter)(id, value)) return;
    if (!(dst.*adder)(id, value)) (dst.*updater)(id, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Allocator

MD_Message::Allocator::Allocator()
    : data_container(std::make_shared<ReusableContainer<MsgData>>(1)),
      offsets_container(std::make_shared<ReusableContainer<Optimizer>>(1)) {}

MD_Message::Allocator::Allocator(std::shared_ptr<ReusableContainer<MsgData>> data,
                                 std::shared_ptr<ReusableContainer<Optimizer>> offsets)
    : data_container(std::move(data)), offsets_container(std::move(offsets)) {}

MD_Message::Allocator::~Allocator() = default;

const MD_Message::Allocator MD_Message::DEFAULT_ALLOCATOR{nullptr, nullptr};

// ---------------------------------------------------------------------------------------------
// Construction

MD_Message::MD_Message()
    : fmap(MD_FieldMap::instance()), m_data(true, nullptr), m_pOffsets(true, nullptr) {
    m_pOffsets->bind(fmap);
}

MD_Message::MD_Message(const Allocator& allocator)
    : fmap(MD_FieldMap::instance()),
      m_data(true, allocator.data_container),
      m_pOffsets(true, allocator.offsets_container) {
    m_pOffsets->bind(fmap);
}

// The members give the index, then the buffer, back to their pools.
MD_Message::~MD_Message() = default;

void MD_Message::swap(MD_Message& other) {
    if (this == &other) return;
    if (protocol() != other.protocol()) {
        // Each encoding reads its bytes by its own layout: traded bytes would be misread.
        std::cerr << "MD_Message Error: Attempting to SWAP messages of different protocols!"
                  << std::endl;
        return;
    }
    m_data.swap(other.m_data);
    m_pOffsets.swap(other.m_pOffsets);
}

// ---------------------------------------------------------------------------------------------
// Generic access

void MD_Message::get_field_ids(std::vector<uint16_t>& fields) const {
    getFieldIDs(std::back_inserter(fields));
}

bool MD_Message::get(FieldID id, MD_Variant& result) const {
    auto rec = fmap.findById(id);
    if (rec == fmap.end()) return false;
    switch (rec->type) {
        case DATATYPES::CHAR: {
            char v;
            if (!getChar(id, v)) return false;
            result.Char(v);
            return true;
        }
        case DATATYPES::INT: {
            int v;
            if (!getInt(id, v)) return false;
            result.Int(v);
            return true;
        }
        case DATATYPES::FLOAT: {
            float v;
            if (!getFloat(id, v)) return false;
            result.Float(v);
            return true;
        }
        case DATATYPES::DOUBLE: {
            double v;
            if (!getDouble(id, v)) return false;
            result.Double(v);
            return true;
        }
        case DATATYPES::INT64: {
            int64_t v;
            if (!getInt64(id, v)) return false;
            result.Int64(v);
            return true;
        }
        case DATATYPES::EPOCH_NSEC: {
            MD_EpochNS v;
            if (!getEpochNS(id, v)) return false;
            result.EpochNS(v);
            return true;
        }
        case DATATYPES::STRING: {
            String v;
            if (!getString(id, v)) return false;
            result.String(v.ptr, v.size);
            return true;
        }
        case DATATYPES::BUFFER: {
            Buffer v;
            if (!getBuffer(id, v)) return false;
            result.Buffer(v.ptr, v.size);
            return true;
        }
        case DATATYPES::DATETIME: {
            MD_DateTime v;
            if (!getDateTime(id, v)) return false;
            result.DateTime(v);
            return true;
        }
        default:
            return false;
    }
}

// A variant of another kind than the field's type is refused: its union would be read as the
// wrong type, a held pointer taken as a number.
bool MD_Message::add(FieldID id, const MD_Variant& data) {
    auto rec = fmap.findById(id);
    if (rec == fmap.end() || data.GetType() != static_cast<int>(rec->type)) return false;
    switch (rec->type) {
        case DATATYPES::CHAR: return addChar(id, data.Char());
        case DATATYPES::INT: return addInt(id, data.Int());
        case DATATYPES::FLOAT: return addFloat(id, data.Float());
        case DATATYPES::DOUBLE: return addDouble(id, data.Double());
        case DATATYPES::INT64: return addInt64(id, data.Int64());
        case DATATYPES::EPOCH_NSEC: return addEpochNS(id, data.EpochNS());
        case DATATYPES::DATETIME: return addDateTime(id, data.DateTime());
        case DATATYPES::STRING: return addString(id, data.String());
        case DATATYPES::BUFFER: {
            const BufferHolder& b = data.Buffer();
            if (b.size > k_max_view)
                return refuse("MD_Message Error: Attempting to store a value longer than 65535 bytes!",
                              id, DATATYPES::BUFFER, b.size);
            return addBuffer(id, Buffer{b.data, static_cast<uint16_t>(b.size)});
        }
        default: return false;
    }
}

bool MD_Message::update(FieldID id, const MD_Variant& data) {
    auto rec = fmap.findById(id);
    if (rec == fmap.end() || data.GetType() != static_cast<int>(rec->type)) return false;
    switch (rec->type) {
        case DATATYPES::CHAR: return updateChar(id, data.Char());
        case DATATYPES::INT: return updateInt(id, data.Int());
        case DATATYPES::FLOAT: return updateFloat(id, data.Float());
        case DATATYPES::DOUBLE: return updateDouble(id, data.Double());
        case DATATYPES::INT64: return updateInt64(id, data.Int64());
        case DATATYPES::EPOCH_NSEC: return updateEpochNS(id, data.EpochNS());
        case DATATYPES::DATETIME: return updateDateTime(id, data.DateTime());
        case DATATYPES::STRING: return updateString(id, data.String());
        case DATATYPES::BUFFER: {
            const BufferHolder& b = data.Buffer();
            if (b.size > k_max_view)
                return refuse("MD_Message Error: Attempting to store a value longer than 65535 bytes!",
                              id, DATATYPES::BUFFER, b.size);
            return updateBuffer(id, Buffer{b.data, static_cast<uint16_t>(b.size)});
        }
        default: return false;
    }
}

bool MD_Message::getWND(FieldID whole_id, FieldID num_id, FieldID denom_id, double& result) const {
    int whole = 0, num = 0, denom = 100;
    const bool got_whole = getInt(whole_id, whole);
    const bool got_num = getInt(num_id, num);
    const bool got_denom = getInt(denom_id, denom);
    if (!got_whole && !got_num && !got_denom) return false;
    result = static_cast<double>(num) / static_cast<double>(denom) + static_cast<double>(whole);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text forms

bool MD_Message::getString(FieldID id, std::string& result) const {
    String view;
    if (!getString(id, view)) return false;
    result.assign(view.ptr, view.size);
    return true;
}

bool MD_Message::addString(FieldID id, const std::string& value) {
    if (value.size() > k_max_view)
        return refuse("MD_Message Error: Attempting to store a value longer than 65535 bytes!", id,
                      DATATYPES::STRING, value.size());
    return addString(id, String{value.data(), static_cast<uint16_t>(value.size())});
}

bool MD_Message::addString(FieldID id, const char* value) {
    if (!value)
        return refuse("MD_Message Error: Attempting to store a text from a null pointer!", id,
                      DATATYPES::STRING, 0);
    const size_t length = std::strlen(value);
    if (length > k_max_view)
        return refuse("MD_Message Error: Attempting to store a value longer than 65535 bytes!", id,
                      DATATYPES::STRING, length);
    return addString(id, String{value, static_cast<uint16_t>(length)});
}

bool MD_Message::addString(FieldID id, const char* data, const uint16_t length) {
    return addString(id, String{data, length});
}

bool MD_Message::updateString(FieldID id, const std::string& value) {
    if (value.size() > k_max_view)
        return refuse("MD_Message Error: Attempting to store a value longer than 65535 bytes!", id,
                      DATATYPES::STRING, value.size());
    return updateString(id, String{value.data(), static_cast<uint16_t>(value.size())});
}

bool MD_Message::updateString(FieldID id, const char* value) {
    if (!value)
        return refuse("MD_Message Error: Attempting to store a text from a null pointer!", id,
                      DATATYPES::STRING, 0);
    const size_t length = std::strlen(value);
    if (length > k_max_view)
        return refuse("MD_Message Error: Attempting to store a value longer than 65535 bytes!", id,
                      DATATYPES::STRING, length);
    return updateString(id, String{value, static_cast<uint16_t>(length)});
}

bool MD_Message::updateString(FieldID id, const char* data, const uint16_t length) {
    return updateString(id, String{data, length});
}

// ---------------------------------------------------------------------------------------------
// Copying between encodings

void MD_Message::copyMsg(const MD_Message& src) {
    std::vector<uint16_t> ids;
    src.get_field_ids(ids);
    for (uint16_t id : ids) {
        auto rec = fmap.findById(id);
        if (rec == fmap.end()) continue;
        switch (rec->type) {
            case DATATYPES::CHAR:
                copyField<char>(*this, src, id, &MD_Message::getChar, &MD_Message::addChar,
                                &MD_Message::updateChar);
                break;
            case DATATYPES::INT:
                copyField<int>(*this, src, id, &MD_Message::getInt, &MD_Message::addInt,
                               &MD_Message::updateInt);
                break;
            case DATATYPES::INT64:
                copyField<int64_t>(*this, src, id, &MD_Message::getInt64, &MD_Message::addInt64,
                                   &MD_Message::updateInt64);
                break;
            case DATATYPES::FLOAT:
                copyField<float>(*this, src, id, &MD_Message::getFloat, &MD_Message::addFloat,
                                 &MD_Message::updateFloat);
                break;
            case DATATYPES::DOUBLE:
                copyField<double>(*this, src, id, &MD_Message::getDouble, &MD_Message::addDouble,
                                  &MD_Message::updateDouble);
                break;
            case DATATYPES::STRING:
                copyField<String>(*this, src, id, &MD_Message::getString, &MD_Message::addString,
                                  &MD_Message::updateString);
                break;
            case DATATYPES::BUFFER:
                copyField<Buffer>(*this, src, id, &MD_Message::getBuffer, &MD_Message::addBuffer,
                                  &MD_Message::updateBuffer);
                break;
            case DATATYPES::DATETIME:
                copyField<MD_DateTime>(*this, src, id, &MD_Message::getDateTime,
                                       &MD_Message::addDateTime, &MD_Message::updateDateTime);
                break;
            case DATATYPES::EPOCH_NSEC:
                copyField<MD_EpochNS>(*this, src, id, &MD_Message::getEpochNS,
                                      &MD_Message::addEpochNS, &MD_Message::updateEpochNS);
                break;
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Iteration

MD_Message::const_iterator::const_iterator()
    : m_msg(nullptr), m_ids{END_MARK}, m_pos(0), m_result(0, MD_Variant()) {}

MD_Message::const_iterator::const_iterator(const MD_Message& msg, bool at_end)
    : m_msg(&msg), m_pos(0), m_result(0, MD_Variant()) {
    m_ids.reserve(at_end ? 1 : msg.fieldCount() + 1);
    if (!at_end) msg.get_field_ids(m_ids);
    m_ids.push_back(END_MARK);
    if (m_ids.front() != END_MARK) updateval();
}

void MD_Message::const_iterator::updateval() {
    m_result.first = m_ids[m_pos];
    // A field get() cannot read keeps the value the previous step left.
    m_msg->get(m_result.first, m_result.second);
}

MD_Message::const_iterator& MD_Message::const_iterator::operator++() {
    if (m_pos + 1 < m_ids.size()) {
        ++m_pos;
        if (m_ids[m_pos] != END_MARK) updateval();
    }
    return *this;
}

MD_Message::const_iterator MD_Message::const_iterator::operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
}

MD_Message::const_iterator MD_Message::begin() const { return const_iterator(*this, false); }

MD_Message::const_iterator MD_Message::end() const { return const_iterator(*this, true); }

void MD_Message::resetData(const char* header, size_t length) {
    m_data->resize(length);  // a buffer without room gets its first 1024-byte block
    std::memcpy(m_data->begin(), header, length);
    m_pOffsets->clear();
}

void MD_Message::assignFrom(const MD_Message& other) {
    if (this == &other) return;
    m_data->reserve(other.m_data->size());  // the only step that can fail comes first
    *m_pOffsets = *other.m_pOffsets;
    *m_data = *other.m_data;
}

bool MD_Message::inBuffer(const void* p) const {
    const char* b = m_data->begin();
    std::less<const void*> before;
    return b && !before(p, b) && before(p, b + m_data->capacity());
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

void MD_Message::printError(FieldID id, TypeID type, size_t size) const {
    std::cerr << "  Field id:   " << id << std::endl;
    std::cerr << "  Field type: " << static_cast<int>(type) << std::endl;
    std::cerr << "  Field size: " << size << std::endl;
}

bool MD_Message::refuse(const char* what, FieldID id, TypeID type, size_t size) const {
    std::cerr << what << std::endl;
    printError(id, type, size);
    return false;
}

void MD_Message::reportBadField(std::atomic<int>& printnum, FieldID id, TypeID type,
                                uint64_t size) const {
    // Hostile input could otherwise flood standard error: 101 reports per encoding, then
    // silence. The counter saturates, so concurrent walks never report more.
    int seen = printnum.load(std::memory_order_relaxed);
    do {
        if (seen > 100) return;
    } while (!printnum.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
    std::cerr << "Error: Bad Field on wire!  Skipping!" << std::endl;
    printError(id, type, static_cast<size_t>(size));
}

void MD_Message::reportRemainder(const std::atomic<int>& printnum) const {
    if (printnum.load(std::memory_order_relaxed) > 100) return;
    std::cerr << "Remainder of message after stripping fields:" << std::endl;
    std::cerr << "  " << *this << std::endl;
}

void MD_Message::print() const { std::cout << *this; }

}  // namespace MD
