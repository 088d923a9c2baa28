#pragma once

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Korvane::Datafeed {

namespace ConsumerChannelTypes {

enum Channel : int32_t {
    CONTROL_CHANNEL = 0,
    RECOVERY_CHANNEL = 1,
    OUT_OF_BAND_SNAPSHOT_CHANNEL = 2,
    MARKET_DATA_CHANNEL = 3, // the subscribers, one per publisher port
};

// Display names of the channel types, for log lines.
extern const std::map<Channel, std::string> NAME_MAP;

} // namespace ConsumerChannelTypes

// The engine's registry of its channel components: one record per component, found by uuid,
// by the address it is connected to, or by type. Every public operation takes the registry's
// lock for its whole run; readers get shared pointers to immutable records, which stay valid
// after the record has been replaced or removed.
class ChannelMapping {
public:
    class Details {
    public:
        Details(boost::uuids::uuid id, ConsumerChannelTypes::Channel type,
                boost::optional<std::string> address);
        // A copy has a lock of its own.
        Details(const Details& other);
        Details& operator=(const Details& other);

        boost::uuids::uuid get_id() const;
        ConsumerChannelTypes::Channel get_type() const;
        bool has_address() const;
        // "<No Address>" when there is none.
        std::string get_address() const;
        // The type's display name ("Unknown Channel" for a value without one), then
        // " (Address: <address>)" when there is an address.
        std::string get_description() const;

    private:
        mutable std::mutex m_lock;
        boost::uuids::uuid m_id;
        ConsumerChannelTypes::Channel m_type;
        boost::optional<std::string> m_address;
    };

    using DetailsPtr = std::shared_ptr<const Details>;

    // False, leaving every index as it was, when the uuid or the address is registered already.
    bool add(const Details& details);
    // False when the uuid is not registered.
    bool remove(boost::uuids::uuid id);
    // Replaces the record of id: false and nothing added when id is not registered; else the
    // result of adding details (when that fails, the old record stays removed).
    bool update(boost::uuids::uuid id, const Details& details);

    DetailsPtr get_by_id(boost::uuids::uuid id) const;
    DetailsPtr get_by_address(const std::string& address) const;
    // A copy of the type's records; empty for a type never added.
    std::set<DetailsPtr> get_by_type(ConsumerChannelTypes::Channel type) const;

private:
    bool add_no_lock(const Details& details);
    bool remove_no_lock(boost::uuids::uuid id);

    mutable std::mutex m_lock;
    // Declared in this order so that they are released by-address, by-type, by-id.
    std::map<boost::uuids::uuid, DetailsPtr> m_by_id;
    std::map<ConsumerChannelTypes::Channel, std::set<DetailsPtr>> m_by_type;
    std::map<std::string, DetailsPtr> m_by_address;
};

} // namespace Korvane::Datafeed
