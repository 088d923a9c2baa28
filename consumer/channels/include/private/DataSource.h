#pragma once

namespace Korvane::Datafeed {

// Which producer a data record came from; each has its own table of callbacks. The numbers are
// those the public interface gives its data sources, so the facade converts by value.
enum DataSource : int {
    DATA_SOURCE_LIVE = 0,
    DATA_SOURCE_RECOVERY = 1,
    DATA_SOURCE_OUT_OF_BAND_SNAPSHOT = 2,
};

// Sources are 0 up to this, exclusive.
constexpr int DATA_SOURCE_COUNT = 3;

} // namespace Korvane::Datafeed
