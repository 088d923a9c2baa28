#include "MD_Message.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "MD_MsgPrinter.h"
#include "MD_PoolCache.h"

namespace MD {

namespace {

constexpr size_t k_max_view = 65535;  // a String or Buffer view has a 16-bit size
const char* const k_too_long =
    "MD_Message Error: Attempting to store a value longer than 65535 bytes!";

typedef MD_Message::FieldID FieldID;

// Calls `fn` with a value of the accessor type that `type` names (char, int, int64, float,
// double, String, Buffer, MD_DateTime, MD_EpochNS), value-initialised; false for any other
// type. Inlined whole: the generic get() behind every iteration step runs through it.
template <class Fn>
[[gnu::always_inline]] inline bool withAccessorType(MD_Message::TypeID type, Fn&& fn) {
    switch (type) {
        case DATATYPES::CHAR: return fn(char{});
        case DATATYPES::INT: return fn(int{});
        case DATATYPES::INT64: return fn(int64_t{});
        case DATATYPES::FLOAT: return fn(float{});
        case DATATYPES::DOUBLE: return fn(double{});
        case DATATYPES::STRING: return fn(MD_Message::String{});
        case DATATYPES::BUFFER: return fn(MD_Message::Buffer{});
        case DATATYPES::DATETIME: return fn(MD_DateTime{});
        case DATATYPES::EPOCH_NSEC: return fn(MD_EpochNS{});
        default: return false;
    }
}

// Stores a typed value in a variant; a text and bytes are copied out of the message.
void setVariant(MD_Variant& r, char v) { r.Char(v); }
void setVariant(MD_Variant& r, int v) { r.Int(v); }
void setVariant(MD_Variant& r, int64_t v) { r.Int64(v); }
void setVariant(MD_Variant& r, float v) { r.Float(v); }
void setVariant(MD_Variant& r, double v) { r.Double(v); }
void setVariant(MD_Variant& r, const MD_Message::String& v) { r.String(v.ptr, v.size); }
void setVariant(MD_Variant& r, const MD_Message::Buffer& v) { r.Buffer(v.ptr, v.size); }
void setVariant(MD_Variant& r, const MD_DateTime& v) { r.DateTime(v); }
void setVariant(MD_Variant& r, const MD_EpochNS& v) { r.EpochNS(v); }

// Calls `store` with the value `data` holds, read as the accessor type that `type` names (a
// text as std::string, bytes as a Buffer view of them); false for another type. Bytes longer
// than a view can hold go to `too_long` with their length instead.
template <class Store, class TooLong>
bool withVariantValue(MD_Message::TypeID type, const MD_Variant& data, Store&& store,
                      TooLong&& too_long) {
    switch (type) {
        case DATATYPES::CHAR: return store(data.Char());
        case DATATYPES::INT: return store(data.Int());
        case DATATYPES::FLOAT: return store(data.Float());
        case DATATYPES::DOUBLE: return store(data.Double());
        case DATATYPES::INT64: return store(data.Int64());
        case DATATYPES::EPOCH_NSEC: return store(data.EpochNS());
        case DATATYPES::DATETIME: return store(data.DateTime());
        case DATATYPES::STRING: return store(data.String());
        case DATATYPES::BUFFER: {
            const BufferHolder& b = data.Buffer();
            if (b.size > k_max_view) return too_long(b.size);
            return store(MD_Message::Buffer{b.data, static_cast<uint16_t>(b.size)});
        }
        default: return false;
    }
}

// The free list behind MD_Message::operator new: blocks of one size, large enough for every
// encoding, handed out as they were given back. Built on first use and never destroyed, so
// that messages with static storage duration still have it at exit.
class ObjectPool {
public:
    // Every encoding adds functions only, no data: one block size serves them all.
    static constexpr size_t BLOCK = sizeof(MD_Message);

    static ObjectPool& instance() {
        static ObjectPool* const pool = new ObjectPool();
        return *pool;
    }

    void* take() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_free.empty()) {
                void* p = m_free.back();
                m_free.pop_back();
                unpoison(p);
                return p;
            }
        }
        return ::operator new(BLOCK);
    }

    // Up to `max` blocks into `out`, newest first, under one taking of the lock.
    unsigned takeSome(void** out, unsigned max) {
        std::lock_guard<std::mutex> guard(m_lock);
        unsigned n = 0;
        for (; n < max && !m_free.empty(); ++n) {
            out[n] = m_free.back();
            m_free.pop_back();
        }
        return n;
    }

    // `count` blocks, already poisoned, under one taking of the lock.
    void giveBackSome(void* const* blocks, unsigned count) noexcept {
        std::lock_guard<std::mutex> guard(m_lock);
        unsigned kept = 0;
        try {
            for (; kept < count; ++kept) m_free.push_back(blocks[kept]);
        } catch (...) {
            // No room to keep them: they go back to the heap instead.
            for (unsigned i = kept; i < count; ++i) {
                unpoison(blocks[i]);
                ::operator delete(blocks[i]);
            }
        }
    }

    void giveBack(void* p) noexcept {
        std::lock_guard<std::mutex> guard(m_lock);
        try {
            m_free.push_back(p);
        } catch (...) {
            // No room to keep it: it goes back to the heap instead.
            ::operator delete(p);
            return;
        }
        poison(p);
    }

    size_t freeCount() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_free.size();
    }

    // A message used after its release trips the address checker as a freed one would.
    static void poison([[maybe_unused]] void* p) {
#if defined(__SANITIZE_ADDRESS__)
        __asan_poison_memory_region(p, BLOCK);
#endif
    }
    static void unpoison([[maybe_unused]] void* p) {
#if defined(__SANITIZE_ADDRESS__)
        __asan_unpoison_memory_region(p, BLOCK);
#endif
    }

private:
    mutable std::mutex m_lock;
    std::vector<void*> m_free;
};

// A few blocks per thread in front of the shared list: a worker that decodes and drops
// message after message takes and gives back without a lock. A thread that only makes messages
// (a receiver whose messages are dropped on the application's thread) or only drops them trades
// k_moved_blocks at a time with the shared list, so either side takes its lock once per many
// messages rather than once per message. Plain thread-local data, so that
// a message dropped late in a thread's exit still finds it; the flush at exit hands the
// blocks to the shared list and sends later ones straight there.
constexpr unsigned k_local_blocks = 32;
constexpr unsigned k_moved_blocks = 16;
thread_local void* t_blocks[k_local_blocks];
thread_local unsigned t_block_count = 0;
thread_local bool t_exiting = false;

struct LocalBlocksFlush {
    bool armed = false;
    ~LocalBlocksFlush() {
        t_exiting = true;
        while (t_block_count) ObjectPool::instance().giveBack(t_blocks[--t_block_count]);
    }
};
thread_local LocalBlocksFlush t_flush;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message objects

void* MD_Message::operator new(std::size_t size) {
    if (size > ObjectPool::BLOCK) return ::operator new(size);
    if (!t_block_count && !t_exiting) {
        if (!t_flush.armed) t_flush.armed = true;
        void* taken[k_moved_blocks];
        const unsigned n = ObjectPool::instance().takeSome(taken, k_moved_blocks);
        // The newest block last, so that it goes out first.
        for (unsigned i = n; i-- > 0;) t_blocks[t_block_count++] = taken[i];
    }
    if (t_block_count) {
        void* p = t_blocks[--t_block_count];
        ObjectPool::unpoison(p);
        return p;
    }
    return ObjectPool::instance().take();
}

void MD_Message::operator delete(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (size > ObjectPool::BLOCK) {
        ::operator delete(p);
        return;
    }
    if (!t_exiting) {
        // The first block a thread keeps registers the flush that returns its blocks at exit.
        if (!t_flush.armed) t_flush.armed = true;
        if (t_block_count == k_local_blocks) {
            // The oldest go to the shared list; the newest stay for this thread's next messages.
            ObjectPool::instance().giveBackSome(t_blocks, k_moved_blocks);
            for (unsigned i = k_moved_blocks; i < k_local_blocks; ++i) t_blocks[i - k_moved_blocks] = t_blocks[i];
            t_block_count -= k_moved_blocks;
        }
        ObjectPool::poison(p);
        t_blocks[t_block_count++] = p;
        return;
    }
    ObjectPool::instance().giveBack(p);
}

size_t MD_Message::pooledObjectCount() { return ObjectPool::instance().freeCount() + t_block_count; }

// ---------------------------------------------------------------------------------------------
// Allocator

namespace {

// The two pools of an Allocator() in one block, alive as long as either reference to them.
struct PoolPair {
    PoolPair() : data(1), offsets(1) {}
    ReusableContainer<MsgData> data;
    ReusableContainer<Optimizer> offsets;
};

// The reference a message of `allocator` keeps to its index pool. When both pools of the
// allocator have one owner, the message's reference to the buffer pool keeps the index pool
// alive as well: the index gets a reference without a count of its own (use_count() 0), so that
// a message takes and drops one counted reference instead of two (each an atomic operation in
// a process with threads).
std::shared_ptr<ReusableContainer<Optimizer>> indexPoolReference(const MD_Message::Allocator& allocator) {
    const auto& data = allocator.data_container;
    const auto& offsets = allocator.offsets_container;
    if (data && offsets && !data.owner_before(offsets) && !offsets.owner_before(data))
        return std::shared_ptr<ReusableContainer<Optimizer>>(std::shared_ptr<void>(), offsets.get());
    return offsets;
}

}  // namespace

MD_Message::Allocator::Allocator() {
    auto pools = std::make_shared<PoolPair>();
    ReusableContainer<MsgData>* data = &pools->data;
    ReusableContainer<Optimizer>* offsets = &pools->offsets;
    data_container = std::shared_ptr<ReusableContainer<MsgData>>(pools, data);
    offsets_container = std::shared_ptr<ReusableContainer<Optimizer>>(std::move(pools), offsets);
}

MD_Message::Allocator::Allocator(std::shared_ptr<ReusableContainer<MsgData>> data,
                                 std::shared_ptr<ReusableContainer<Optimizer>> offsets)
    : data_container(std::move(data)), offsets_container(std::move(offsets)) {}

MD_Message::Allocator::~Allocator() = default;

const MD_Message::Allocator MD_Message::DEFAULT_ALLOCATOR{nullptr, nullptr};

// ---------------------------------------------------------------------------------------------
// Construction

// The storage is taken and given back inline (MD_PoolCache.h): a stream makes and drops a
// message per message it carries. The index is emptied here, while the object just taken is at
// hand, rather than read back through the handle by the encoding's constructor.
MD_Message::MD_Message()
    : fmap(MD_FieldMap::instance()),
      m_data(pool_cache::take<MsgData>(nullptr)),
      m_pOffsets(pool_cache::take<Optimizer>(nullptr)) {
    m_pOffsets->bind(fmap);
    m_pOffsets->clear();
}

MD_Message::MD_Message(const Allocator& allocator)
    : fmap(MD_FieldMap::instance()),
      m_data(pool_cache::take(allocator.data_container.get()), allocator.data_container),
      m_pOffsets(pool_cache::take(allocator.offsets_container.get()), indexPoolReference(allocator)) {
    m_pOffsets->bind(fmap);
    m_pOffsets->clear();
}

// The index, then the buffer, back to their pools; the handles then hold only their pool
// references.
MD_Message::~MD_Message() {
    const auto& data_pool = m_data.container();
    const auto& index_pool = m_pOffsets.container();
    const bool data_pool_dies = data_pool && data_pool.use_count() == 1;
    if (Optimizer* index = m_pOffsets.release()) {
        // An index pool reference without a count lives on the buffer pool's reference.
        const long index_count = index_pool.use_count();
        const bool index_pool_dies = index_pool && (index_count == 0 ? data_pool_dies : index_count == 1);
        pool_cache::keep(index, pool_cache::poolOf(index_pool), index_pool_dies);
    }
    if (MsgData* data = m_data.release())
        pool_cache::keep(data, pool_cache::poolOf(data_pool), data_pool_dies);
}

void MD_Message::swap(MD_Message& other) {
    if (this == &other) return;
    if (protocol() != other.protocol()) {
        // Each encoding reads its bytes by its own layout: traded bytes would be misread.
        diagnose("MD_Message Error: Attempting to SWAP messages of different protocols!");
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
    const FIELDS::IdSlot slot = fmap.idSlot(id);
    if (!slot.held()) return false;
    // A false getter leaves the variant as it was.
    return withAccessorType(slot.type, [&](auto value) __attribute__((always_inline)) {
        if (!get(id, value)) return false;
        setVariant(result, value);
        return true;
    });
}

// A variant of another kind than the field's type is refused: its union would be read as the
// wrong type, a held pointer taken as a number.
bool MD_Message::add(FieldID id, const MD_Variant& data) {
    auto rec = fmap.findById(id);
    if (rec == fmap.end() || data.GetType() != static_cast<int>(rec->type)) return false;
    return withVariantValue(
        rec->type, data, [&](const auto& v) { return add(id, v); },
        [&](size_t n) { return refuse(k_too_long, id, DATATYPES::BUFFER, n); });
}

bool MD_Message::update(FieldID id, const MD_Variant& data) {
    auto rec = fmap.findById(id);
    if (rec == fmap.end() || data.GetType() != static_cast<int>(rec->type)) return false;
    return withVariantValue(
        rec->type, data, [&](const auto& v) { return update(id, v); },
        [&](size_t n) { return refuse(k_too_long, id, DATATYPES::BUFFER, n); });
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
        return refuse(k_too_long, id, DATATYPES::STRING, value.size());
    return addString(id, String{value.data(), static_cast<uint16_t>(value.size())});
}

bool MD_Message::addString(FieldID id, const char* value) {
    if (!value)
        return refuse("MD_Message Error: Attempting to store a text from a null pointer!", id,
                      DATATYPES::STRING, 0);
    const size_t length = std::strlen(value);
    if (length > k_max_view)
        return refuse(k_too_long, id, DATATYPES::STRING, length);
    return addString(id, String{value, static_cast<uint16_t>(length)});
}

bool MD_Message::addString(FieldID id, const char* data, const uint16_t length) {
    return addString(id, String{data, length});
}

bool MD_Message::updateString(FieldID id, const std::string& value) {
    if (value.size() > k_max_view)
        return refuse(k_too_long, id, DATATYPES::STRING, value.size());
    return updateString(id, String{value.data(), static_cast<uint16_t>(value.size())});
}

bool MD_Message::updateString(FieldID id, const char* value) {
    if (!value)
        return refuse("MD_Message Error: Attempting to store a text from a null pointer!", id,
                      DATATYPES::STRING, 0);
    const size_t length = std::strlen(value);
    if (length > k_max_view)
        return refuse(k_too_long, id, DATATYPES::STRING, length);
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
        const FIELDS::IdSlot slot = fmap.idSlot(id);
        if (!slot.held()) continue;
        // Read with the typed getter, then added or, when that is refused, updated.
        withAccessorType(slot.type, [&](auto value) {
            if (!src.get(id, value)) return false;
            return add(id, value) || update(id, value);
        });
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

void MD_Message::assignFrom(const MD_Message& other) {
    if (this == &other) return;
    m_data->reserve(other.m_data->size());  // the only step that can fail comes first
    *m_pOffsets = *other.m_pOffsets;
    *m_data = *other.m_data;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

namespace {

std::atomic<MD_Message::DiagnosticSink> s_diagnostic_sink{nullptr};

std::string fieldReport(FieldID id, MD_Message::TypeID type, size_t size) {
    return "  Field id:   " + std::to_string(id) + "\n  Field type: " +
           std::to_string(static_cast<int>(type)) + "\n  Field size: " + std::to_string(size);
}

}  // namespace

void MD_Message::setDiagnosticSink(DiagnosticSink sink) { s_diagnostic_sink.store(sink); }

void MD_Message::diagnose(const std::string& text) {
    const DiagnosticSink sink = s_diagnostic_sink.load();
    if (sink)
        sink(text);
    else
        std::cerr << text << std::endl;
}

void MD_Message::printError(FieldID id, TypeID type, size_t size) const {
    diagnose(fieldReport(id, type, size));
}

bool MD_Message::refuse(const char* what, FieldID id, TypeID type, size_t size) const {
    diagnose(what + ("\n" + fieldReport(id, type, size)));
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
    diagnose("Error: Bad Field on wire!  Skipping!\n" +
             fieldReport(id, type, static_cast<size_t>(size)));
}

void MD_Message::reportRemainder(const std::atomic<int>& printnum) const {
    if (printnum.load(std::memory_order_relaxed) > 100) return;
    std::ostringstream text;
    text << "Remainder of message after stripping fields:\n  " << *this;
    diagnose(text.str());
}

void MD_Message::print() const { std::cout << *this; }

}  // namespace MD
