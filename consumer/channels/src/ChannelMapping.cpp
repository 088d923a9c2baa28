/*
 * Keeps the consumer's channels findable by uuid, by server address and by channel type under one
 * mutex, each channel's Details stored once as a shared const record in every index that applies
 * to it. Details guards its own fields with a lock of its own. The public add, remove and update
 * take the mapping's lock and call the _no_lock helpers, so update replaces a record within one
 * holding of the lock. Lookups return the shared record, or an empty pointer or set when nothing
 * matches.
 */
#include "private/ChannelMapping.h"

#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

namespace Korvane::Datafeed {

namespace ConsumerChannelTypes {

// get_description falls back to "Unknown Channel" for any type missing here.
const std::map<Channel, std::string> NAME_MAP = {
    {CONTROL_CHANNEL, "Control Channel"},
    {RECOVERY_CHANNEL, "Recovery Channel"},
    {OUT_OF_BAND_SNAPSHOT_CHANNEL, "Out of Band Snapshot Channel"},
    {MARKET_DATA_CHANNEL, "Market Data Channel"},
};

} // namespace ConsumerChannelTypes

ChannelMapping::Details::Details(boost::uuids::uuid id, ConsumerChannelTypes::Channel type,
                                 boost::optional<std::string> address)
    : m_id(id), m_type(type), m_address(std::move(address))
{
}

ChannelMapping::Details::Details(const Details& other)
{
    // Only the source is locked: the object being built is not yet reachable from another thread.
    std::lock_guard<std::mutex> lock(other.m_lock);
    m_id = other.m_id;
    m_type = other.m_type;
    m_address = other.m_address;
}

ChannelMapping::Details& ChannelMapping::Details::operator=(const Details& other)
{
    // Without this return, locking the same mutex twice would deadlock.
    if (this == &other)
        return *this;
    // scoped_lock takes both mutexes with deadlock avoidance, so two assignments running in
    // opposite directions cannot block each other.
    std::scoped_lock lock(m_lock, other.m_lock);
    m_id = other.m_id;
    m_type = other.m_type;
    m_address = other.m_address;
    return *this;
}

boost::uuids::uuid ChannelMapping::Details::get_id() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_id;
}

ConsumerChannelTypes::Channel ChannelMapping::Details::get_type() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_type;
}

bool ChannelMapping::Details::has_address() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_address.has_value();
}

std::string ChannelMapping::Details::get_address() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Callers tell a real address from this text by calling has_address first.
    return m_address ? *m_address : std::string("<No Address>");
}

std::string ChannelMapping::Details::get_description() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto name = ConsumerChannelTypes::NAME_MAP.find(m_type);
    // For example, RECOVERY_CHANNEL with address A gives "Recovery Channel (Address: A)"; with no
    // address it gives just the name.
    std::string description = name != ConsumerChannelTypes::NAME_MAP.end() ? name->second : "Unknown Channel";
    if (m_address)
        description += " (Address: " + *m_address + ")";
    return description;
}

bool ChannelMapping::add(const Details& details)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return add_no_lock(details);
}

bool ChannelMapping::remove(boost::uuids::uuid id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return remove_no_lock(id);
}

bool ChannelMapping::update(boost::uuids::uuid id, const Details& details)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Removing first frees the old record's address, so new details that keep the same address are
    // not refused as a duplicate.
    if (!remove_no_lock(id))
        return false;
    return add_no_lock(details);
}

ChannelMapping::DetailsPtr ChannelMapping::get_by_id(boost::uuids::uuid id) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_by_id.find(id);
    return found != m_by_id.end() ? found->second : DetailsPtr();
}

ChannelMapping::DetailsPtr ChannelMapping::get_by_address(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_by_address.find(address);
    return found != m_by_address.end() ? found->second : DetailsPtr();
}

std::set<ChannelMapping::DetailsPtr> ChannelMapping::get_by_type(ConsumerChannelTypes::Channel type) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_by_type.find(type);
    // The set is returned by copy, so the caller can iterate it without holding the lock.
    return found != m_by_type.end() ? found->second : std::set<DetailsPtr>();
}

bool ChannelMapping::add_no_lock(const Details& details)
{
    // One shared record for all three indexes.
    const auto record = std::make_shared<const Details>(details);
    bool result = true;

    // A duplicate id is refused here, but the other indexes are still tried so the rollback below
    // has a consistent set of results.
    const auto by_id = m_by_id.emplace(record->get_id(), record);
    result = result && by_id.second;

    // This starts as "not inserted", so the rollback skips the address index when the record has
    // no address.
    std::pair<std::map<std::string, DetailsPtr>::iterator, bool> by_address{m_by_address.end(), false};
    if (record->has_address()) {
        by_address = m_by_address.emplace(record->get_address(), record);
        result = result && by_address.second;
    }

    // operator[] creates the type's set on first use; a rollback may leave that set empty, but it
    // is not erased.
    auto& of_type = m_by_type[record->get_type()];
    const auto by_type = of_type.insert(record);
    result = result && by_type.second;

    // Every insertion was tried, so a refused add undoes exactly what it did and the indexes
    // stay in step.
    if (!result) {
        if (by_type.second)
            of_type.erase(by_type.first);
        if (by_address.second)
            m_by_address.erase(by_address.first);
        if (by_id.second)
            m_by_id.erase(by_id.first);
    }
    return result;
}

bool ChannelMapping::remove_no_lock(boost::uuids::uuid id)
{
    const auto found = m_by_id.find(id);
    if (found == m_by_id.end())
        return false;
    // The copy keeps the record alive after erasing it from m_by_id, because the address and type
    // lookups below still read it.
    const DetailsPtr record = found->second;
    m_by_id.erase(found);

    if (record->has_address()) {
        const std::string address = record->get_address();
        // A missing address or type entry is only logged; the removal still succeeds because the
        // id was found.
        if (m_by_address.erase(address) == 0) {
            VORN_WARN("Channel with id " << boost::uuids::to_string(id) << " has valid address " << address
                                         << ", but had no entry in the address mapping");
        }
    }

    const auto of_type = m_by_type.find(record->get_type());
    if (of_type == m_by_type.end()) {
        VORN_WARN("Channel with id " << boost::uuids::to_string(id) << " has type "
                                     << static_cast<int32_t>(record->get_type())
                                     << ", but that type does not exist in the type mapping");
    } else if (of_type->second.erase(record) == 0) {
        VORN_WARN("Channel with id " << boost::uuids::to_string(id) << " has type "
                                     << static_cast<int32_t>(record->get_type())
                                     << ", but did not exist in the set for that type");
    }
    return true;
}

} // namespace Korvane::Datafeed
