// Cost of the market-data message on its hot paths, for MsgT messages of 10, 30 and 100
// fields: building and encoding, rebuilding from received bytes with a private Allocator,
// typed reads, iteration, in-place updates, cloning, and taking storage from a pool. The
// three encodings (MsgT, mInt, IterMap) are then measured side by side on the same fields and
// values, with their encoded sizes, and the rebuild of an mInt message (what the consumer
// does with every message it receives) is put in proportion to copying its bytes and walking
// its fields once. Making and dropping a message and the mInt rebuild are measured once more
// at the end with a second thread in the process, where shared references cost atomic
// operations.
//
// Each benchmark reports "allocs/op", the heap allocations per operation counted by the
// malloc family below, measured after one warm-up operation: with pooled storage, building
// and rebuilding a message must make none. Baselines measured in the same run put the figures
// in proportion: a memcpy of the encoded bytes (the floor of a rebuild), and a typed read
// found by an ordered map and by walking the fields (what the offset index replaces). The
// BM_Goal_ cases and the mInt rebuild ratio report each hot path as "ratio_vs_baseline"
// beside its "goal" (the BM_Goal_ cases also "floor_ratio", what the virtual interface alone
// costs in the same proportion); a rebuild from bytes reports "allocs/op" beside
// "goal_allocs/op".
#include "MD_FieldMap.h"
#include "MD_IterMap.h"
#include "MD_MsgT.h"
#include "MD_mInt.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// ---- Counting every heap allocation of the process (operator new goes through malloc).

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

namespace {

using MD::MD_Message;
using MD::MsgT;

constexpr uint16_t kFirstId = 1000;
constexpr int kMapFields = 200;

// Field types of the bench map, in turn: a quote's usual mix.
const char* const kTypes[] = {"INT", "DOUBLE", "STRING", "INT64", "EPOCH_NSEC", "CHAR"};

// A field map of kMapFields fields from id kFirstId, loaded once into the process-wide map.
void loadBenchFieldMap() {
    static bool loaded = [] {
        std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("md_message_bench_" + std::to_string(::getpid()));
        {
            std::ofstream out(file);
            for (int i = 0; i < kMapFields; ++i)
                out << "F" << i << " " << kFirstId + i << " " << kTypes[i % 6] << "\n";
        }
        MD::MD_FieldMap::reload_text(file.string());
        std::filesystem::remove(file);
        return true;
    }();
    (void)loaded;
}

// Fills fields kFirstId .. kFirstId + n - 1 with values of their types.
void fill(MD_Message& m, int n) {
    static const char text[] = "XNAS.OQ";
    for (int i = 0; i < n; ++i) {
        const uint16_t id = static_cast<uint16_t>(kFirstId + i);
        switch (i % 6) {
            case 0: m.addInt(id, 1000 + i); break;
            case 1: m.addDouble(id, 101.25 + i); break;
            case 2: m.addString(id, MD_Message::String{text, sizeof text - 1}); break;
            case 3: m.addInt64(id, int64_t(1) << 40); break;
            case 4: m.addEpochNS(id, MD::MD_EpochNS{1700000000123456789ULL}); break;
            case 5: m.addChar(id, 'B'); break;
        }
    }
}

std::vector<uint8_t> encoded(int n) {
    MsgT m(true);
    fill(m, n);
    return std::vector<uint8_t>(m.getBinary(), m.getBinary() + m.getSize());
}

// Ids of the INT fields of an n-field message, in random order, many times over.
std::vector<uint16_t> randomIntIds(int n) {
    std::vector<uint16_t> ints;
    for (int i = 0; i < n; i += 6) ints.push_back(static_cast<uint16_t>(kFirstId + i));
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, ints.size() - 1);
    std::vector<uint16_t> out(4096);
    for (uint16_t& id : out) id = ints[pick(rng)];
    return out;
}

class AllocationCount {
public:
    explicit AllocationCount(benchmark::State& state)
        : m_state(state), m_start(g_allocations.load(std::memory_order_relaxed)) {}
    ~AllocationCount() {
        const double used = double(g_allocations.load(std::memory_order_relaxed) - m_start);
        m_state.counters["allocs/op"] = benchmark::Counter(used, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& m_state;
    uint64_t m_start;
};

void FieldCounts(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(30)->Arg(100); }

// ---- Building

void BM_BuildAndEncode(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MD_Message::Allocator alloc;
    auto once = [&] {
        MsgT m(true, alloc);
        fill(m, n);
        benchmark::DoNotOptimize(m.getBinary());
        benchmark::DoNotOptimize(m.getSize());
    };
    once();
    AllocationCount count(state);
    for (auto _ : state) once();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildAndEncode)->Apply(FieldCounts);

void BM_BuildAndEncodeDefaultPools(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    auto once = [&] {
        MsgT m(true);
        fill(m, n);
        benchmark::DoNotOptimize(m.getBinary());
    };
    once();
    AllocationCount count(state);
    for (auto _ : state) once();
}
BENCHMARK(BM_BuildAndEncodeDefaultPools)->Apply(FieldCounts);

// ---- Rebuilding from received bytes

void BM_RebuildFromBytes(benchmark::State& state) {
    loadBenchFieldMap();
    const std::vector<uint8_t> bytes = encoded(int(state.range(0)));
    MD_Message::Allocator alloc;
    auto once = [&] {
        MsgT m(bytes.data(), uint32_t(bytes.size()), alloc);
        benchmark::DoNotOptimize(m.fieldCount());
    };
    once();
    AllocationCount count(state);
    for (auto _ : state) once();
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_RebuildFromBytes)->Apply(FieldCounts);

void BM_Baseline_MemcpyBytes(benchmark::State& state) {
    loadBenchFieldMap();
    const std::vector<uint8_t> bytes = encoded(int(state.range(0)));
    std::vector<uint8_t> target(bytes.size());
    AllocationCount count(state);
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_Baseline_MemcpyBytes)->Apply(FieldCounts);

// ---- Reading

void BM_GetIntRandomPresentId(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MsgT m(true);
    fill(m, n);
    const std::vector<uint16_t> ids = randomIntIds(n);
    size_t i = 0;
    int value = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        bool ok = m.getInt(ids[i++ & 4095], value);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GetIntRandomPresentId)->Apply(FieldCounts);

void BM_Baseline_StdMapFind(benchmark::State& state) {
    const int n = int(state.range(0));
    std::map<uint16_t, int> map;
    for (int i = 0; i < n; ++i) map[uint16_t(kFirstId + i)] = i;
    const std::vector<uint16_t> ids = randomIntIds(n);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(ids[i++ & 4095]);
        benchmark::DoNotOptimize(it->second);
    }
}
BENCHMARK(BM_Baseline_StdMapFind)->Apply(FieldCounts);

void BM_Baseline_WalkToField(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MsgT m(true);
    fill(m, n);
    const std::vector<uint16_t> ids = randomIntIds(n);
    size_t i = 0;
    for (auto _ : state) {
        const uint16_t id = ids[i++ & 4095];
        int value = 0;
        for (auto it = m.begin(); it < m.end(); ++it) {
            if (it->id() == id) {
                value = static_cast<int>(*it);
                break;
            }
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_Baseline_WalkToField)->Apply(FieldCounts);

// Every field with its value in a variant, as the printer and generic consumers see them.
void BM_IterateAllFields(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MsgT m(true);
    fill(m, n);
    const MD_Message& base = m;
    AllocationCount count(state);
    for (auto _ : state) {
        for (const auto& field : base) benchmark::DoNotOptimize(field.second.GetType());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IterateAllFields)->Apply(FieldCounts);

// The raw cursor: ids and payload sizes, no values copied.
void BM_IterateRawFields(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MsgT m(true);
    fill(m, n);
    AllocationCount count(state);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (auto it = m.begin(); it < m.end(); ++it) sum += it->id() + it->size();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IterateRawFields)->Apply(FieldCounts);

// ---- Changing and copying

void BM_UpdateIntInPlace(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MsgT m(true);
    fill(m, n);
    const std::vector<uint16_t> ids = randomIntIds(n);
    size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        bool ok = m.updateInt(ids[i & 4095], int(i));
        ++i;
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_UpdateIntInPlace)->Apply(FieldCounts);

// clone() takes default-pool storage; the new message object itself is the one allocation.
void BM_Clone(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MsgT m(true);
    fill(m, n);
    benchmark::DoNotOptimize(m.clone());
    AllocationCount count(state);
    for (auto _ : state) {
        std::unique_ptr<MD_Message> c = m.clone();
        benchmark::DoNotOptimize(c.get());
    }
}
BENCHMARK(BM_Clone)->Apply(FieldCounts);

// ---- Storage from the pools

void BM_CreateDestroyPrivatePool(benchmark::State& state) {
    loadBenchFieldMap();
    MD_Message::Allocator alloc;
    { MsgT warm(true, alloc); }
    AllocationCount count(state);
    for (auto _ : state) {
        MsgT m(true, alloc);
        benchmark::DoNotOptimize(m.getBinary());
    }
}
BENCHMARK(BM_CreateDestroyPrivatePool);

void BM_CreateDestroyDefaultPool(benchmark::State& state) {
    loadBenchFieldMap();
    { MsgT warm(true); }
    AllocationCount count(state);
    for (auto _ : state) {
        MsgT m(true);
        benchmark::DoNotOptimize(m.getBinary());
    }
}
BENCHMARK(BM_CreateDestroyDefaultPool);

// create(): a heap-allocated message object around default-pool storage.
void BM_CreateVirtualDefaultPool(benchmark::State& state) {
    loadBenchFieldMap();
    MsgT proto(true);
    benchmark::DoNotOptimize(proto.create());
    AllocationCount count(state);
    for (auto _ : state) {
        std::unique_ptr<MD_Message> m = proto.create();
        benchmark::DoNotOptimize(m.get());
    }
}
BENCHMARK(BM_CreateVirtualDefaultPool);

// ---- The three encodings side by side: the same fields with the same values.

using MD::IterMap;
using MD::mInt;

void SideBySide(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(20)->Arg(100); }

template <class Enc>
std::vector<uint8_t> encodedAs(int n) {
    Enc m(true);
    fill(m, n);
    return std::vector<uint8_t>(m.getBinary(), m.getBinary() + m.getSize());
}

// Building a message field by field; "bytes" is its encoded size.
template <class Enc>
void BM_Enc_Build(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    MD_Message::Allocator alloc;
    uint32_t size = 0;
    auto once = [&] {
        Enc m(true, alloc);
        fill(m, n);
        size = m.getSize();
        benchmark::DoNotOptimize(m.getBinary());
    };
    once();
    AllocationCount count(state);
    for (auto _ : state) once();
    state.counters["bytes"] = size;
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_Enc_Build, MsgT)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_Build, mInt)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_Build, IterMap)->Apply(SideBySide);

// What a receiver does with each message: createFromBytes with its own Allocator, which
// picks the encoding by the first byte, copies the bytes and indexes every field; then the
// message is dropped and its storage goes back to the pools.
template <class Enc>
void BM_Enc_RebuildFromBytes(benchmark::State& state) {
    loadBenchFieldMap();
    const std::vector<uint8_t> bytes = encodedAs<Enc>(int(state.range(0)));
    MD_Message::Allocator alloc;
    auto once = [&] {
        std::unique_ptr<MD_Message> m =
            MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()), alloc);
        benchmark::DoNotOptimize(m->fieldCount());
    };
    once();
    AllocationCount count(state);
    for (auto _ : state) once();
    state.counters["bytes"] = double(bytes.size());
    state.counters["goal_allocs/op"] = 0;
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK_TEMPLATE(BM_Enc_RebuildFromBytes, MsgT)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_RebuildFromBytes, mInt)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_RebuildFromBytes, IterMap)->Apply(SideBySide);

template <class Enc>
void BM_Enc_GetInt(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    Enc m(true);
    fill(m, n);
    const std::vector<uint16_t> ids = randomIntIds(n);
    size_t i = 0;
    int value = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        bool ok = m.getInt(ids[i++ & 4095], value);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK_TEMPLATE(BM_Enc_GetInt, MsgT)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_GetInt, mInt)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_GetInt, IterMap)->Apply(SideBySide);

// Values from 100000 up take 4 bytes in every encoding. mInt overwrites an INT in place only
// when it is stored in 4 bytes, so the warm-up moves each narrow INT there once first.
template <class Enc>
void BM_Enc_UpdateIntInPlace(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    Enc m(true);
    fill(m, n);
    const std::vector<uint16_t> ids = randomIntIds(n);
    for (uint16_t id : ids) m.updateInt(id, 100000);
    const uint32_t size = m.getSize();
    size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        bool ok = m.updateInt(ids[i & 4095], int(100000 + (i & 1023)));
        ++i;
        benchmark::DoNotOptimize(ok);
    }
    if (m.getSize() != size) state.SkipWithError("an update moved a field");
}
BENCHMARK_TEMPLATE(BM_Enc_UpdateIntInPlace, MsgT)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_UpdateIntInPlace, mInt)->Apply(SideBySide);
BENCHMARK_TEMPLATE(BM_Enc_UpdateIntInPlace, IterMap)->Apply(SideBySide);

// The floor of a rebuild: copy the bytes into a buffer that is already there and walk the
// fields once (id and size byte of each), doing nothing else.
uint32_t copyAndWalkMInt(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& target) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    const uint8_t* p = target.data();
    const size_t size = bytes.size();
    uint32_t sum = 0;
    for (size_t pos = mInt::DATA_START; pos + 3 <= size; pos += 3 + size_t(p[pos + 2]))
        sum += uint32_t(p[pos] | p[pos + 1] << 8);
    return sum;
}

void BM_Baseline_MemcpyAndWalkMInt(benchmark::State& state) {
    loadBenchFieldMap();
    const std::vector<uint8_t> bytes = encodedAs<mInt>(int(state.range(0)));
    std::vector<uint8_t> target(bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(copyAndWalkMInt(bytes, target));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_Baseline_MemcpyAndWalkMInt)->Apply(SideBySide);

// The receiver's rebuild of an mInt message (createFromBytes with a private Allocator, then
// release) against its floor, alternated in batches within one run so that both see the same
// machine state. "ratio_vs_baseline" = rebuild / (memcpy + one walk over the fields), beside
// its "goal".
void BM_Ratio_MIntRebuildToMemcpyAndWalk(benchmark::State& state) {
    loadBenchFieldMap();
    const std::vector<uint8_t> bytes = encodedAs<mInt>(int(state.range(0)));
    std::vector<uint8_t> target(bytes.size());
    MD_Message::Allocator alloc;
    constexpr int kBatch = 256;
    using Clock = std::chrono::steady_clock;
    Clock::duration rebuild{}, floor{};
    auto rebuildOnce = [&] {
        std::unique_ptr<MD_Message> m =
            MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()), alloc);
        benchmark::DoNotOptimize(m->fieldCount());
    };
    rebuildOnce();
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) rebuildOnce();
        const Clock::time_point t1 = Clock::now();
        for (int k = 0; k < kBatch; ++k) {
            benchmark::DoNotOptimize(copyAndWalkMInt(bytes, target));
            benchmark::ClobberMemory();
        }
        const Clock::time_point t2 = Clock::now();
        rebuild += t1 - t0;
        floor += t2 - t1;
    }
    const double ops = double(state.iterations()) * kBatch;
    const double rebuild_ns = std::chrono::duration<double, std::nano>(rebuild).count() / ops;
    const double floor_ns = std::chrono::duration<double, std::nano>(floor).count() / ops;
    state.counters["rebuild_ns"] = rebuild_ns;
    state.counters["floor_ns"] = floor_ns;
    state.counters["ratio_vs_baseline"] = floor_ns > 0 ? rebuild_ns / floor_ns : 0;
    state.counters["goal"] = 3;
}
BENCHMARK(BM_Ratio_MIntRebuildToMemcpyAndWalk)->Apply(SideBySide);

// ---- Each hot path beside a plain baseline in the same run: "ratio_vs_baseline" is the
// ---- library's time over the baseline's, "goal" the ratio it should stay under. The two are
// ---- alternated in batches so that both see the same machine state.

// Times `lib`, `base` and `floor` in alternating batches; reports each in ns per call, the
// library's ratio to the baseline, and "floor_ratio", the part of that ratio which the
// interface's design alone costs (`floor`: the calls the library cannot avoid making, with
// nothing done in them).
template <class Lib, class Base, class Floor>
void alternate(benchmark::State& state, Lib&& lib, Base&& base, Floor&& floor, double goal) {
    constexpr int kBatch = 256;
    using Clock = std::chrono::steady_clock;
    Clock::duration lib_time{}, base_time{}, floor_time{};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) lib(k);
        const Clock::time_point t1 = Clock::now();
        for (int k = 0; k < kBatch; ++k) base(k);
        const Clock::time_point t2 = Clock::now();
        for (int k = 0; k < kBatch; ++k) floor(k);
        const Clock::time_point t3 = Clock::now();
        lib_time += t1 - t0;
        base_time += t2 - t1;
        floor_time += t3 - t2;
    }
    const double ops = double(state.iterations()) * kBatch;
    auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / ops; };
    const double lib_ns = ns(lib_time), base_ns = ns(base_time), floor_ns = ns(floor_time);
    state.counters["lib_ns"] = lib_ns;
    state.counters["baseline_ns"] = base_ns;
    state.counters["floor_ns"] = floor_ns;
    state.counters["ratio_vs_baseline"] = base_ns > 0 ? lib_ns / base_ns : 0;
    state.counters["floor_ratio"] = base_ns > 0 ? floor_ns / base_ns : 0;
    state.counters["goal"] = goal;
}

// Plain encoders: the same fields as fill(), each written as (id, type, value) straight into
// a buffer that is already large enough, in each encoding's layout. No index, no checks.
struct PlainMsgT {
    static size_t header(uint8_t* p) {
        std::memcpy(p, "QVD1", 4);
        return 4;
    }
    static size_t field(uint8_t* p, uint16_t id, uint8_t type, const void* payload, uint32_t len) {
        char* c = reinterpret_cast<char*>(p);
        MD::setint16be(c, id);
        c[2] = 0;
        c[3] = char(type);
        MD::setint32be(c + 4, len);
        std::memcpy(c + 8, payload, len);
        return 8 + len;
    }
    static constexpr bool big_endian = true;
};
struct PlainMInt {
    static size_t header(uint8_t* p) {
        p[0] = 0x06;
        return 1;
    }
    static size_t field(uint8_t* p, uint16_t id, uint8_t, const void* payload, uint32_t len) {
        MD::setint16le(reinterpret_cast<char*>(p), id);
        p[2] = uint8_t(len);
        std::memcpy(p + 3, payload, len);
        return 3 + len;
    }
    static constexpr bool big_endian = false;
};
struct PlainIterMap {
    static size_t header(uint8_t* p) {
        p[0] = 0x01;
        return 1;
    }
    static size_t field(uint8_t* p, uint16_t id, uint8_t type, const void* payload, uint32_t len) {
        char* c = reinterpret_cast<char*>(p);
        MD::setint16le(c, id);
        size_t head = 2;
        if (type == MD::DATATYPES::STRING) {
            MD::setint16le(c + 2, uint16_t(len));
            head = 4;
        }
        std::memcpy(p + head, payload, len);
        return head + len;
    }
    static constexpr bool big_endian = false;
};

template <class Enc> struct PlainOf;
template <> struct PlainOf<MsgT> { using type = PlainMsgT; };
template <> struct PlainOf<mInt> { using type = PlainMInt; };
template <> struct PlainOf<IterMap> { using type = PlainIterMap; };

// fill()'s fields and values through a plain encoder; returns the encoded size.
template <class P>
size_t plainFill(uint8_t* out, int n) {
    static const char text[] = "XNAS.OQ";
    size_t pos = P::header(out);
    for (int i = 0; i < n; ++i) {
        const uint16_t id = static_cast<uint16_t>(kFirstId + i);
        char b[8];
        switch (i % 6) {
            case 0: {
                const int v = 1000 + i;
                if (std::is_same_v<P, PlainMInt>) {  // mInt writes an INT in 1, 2 or 4 bytes
                    const uint32_t len = v <= 127 ? 1 : v <= 32767 ? 2 : 4;
                    MD::setint32le(b, uint32_t(v));
                    pos += P::field(out + pos, id, MD::DATATYPES::INT, b, len);
                    break;
                }
                if (P::big_endian) MD::setint32be(b, uint32_t(v)); else MD::setint32le(b, uint32_t(v));
                pos += P::field(out + pos, id, MD::DATATYPES::INT, b, 4);
                break;
            }
            case 1:
                if (P::big_endian) MD::setdoublebe(b, 101.25 + i); else MD::setdoublele(b, 101.25 + i);
                pos += P::field(out + pos, id, MD::DATATYPES::DOUBLE, b, 8);
                break;
            case 2: pos += P::field(out + pos, id, MD::DATATYPES::STRING, text, sizeof text); break;
            case 3: {
                const uint64_t v = uint64_t(1) << 40;
                if (P::big_endian) MD::setint64be(b, v); else MD::setint64le(b, v);
                pos += P::field(out + pos, id, MD::DATATYPES::INT64, b, 8);
                break;
            }
            case 4:
                MD::setint64le(b, 1700000000123456789ULL);
                pos += P::field(out + pos, id, MD::DATATYPES::EPOCH_NSEC, b, 8);
                break;
            case 5: b[0] = 'B'; pos += P::field(out + pos, id, MD::DATATYPES::CHAR, b, 1); break;
        }
    }
    return pos;
}

// Building an n-field message with the library (private pools, warmed) against the plain
// encoder writing the same bytes; the run stops with an error if the bytes differ.
template <class Enc>
void BM_Goal_Build(benchmark::State& state) {
    loadBenchFieldMap();
    using Plain = typename PlainOf<Enc>::type;
    const int n = int(state.range(0));
    MD_Message::Allocator alloc;
    std::vector<uint8_t> out(4096);
    const std::vector<uint8_t> lib_bytes = encodedAs<Enc>(n);
    const size_t plain_size = plainFill<Plain>(out.data(), n);
    if (plain_size != lib_bytes.size() || std::memcmp(out.data(), lib_bytes.data(), plain_size)) {
        state.SkipWithError("the plain encoder's bytes differ from the library's");
        return;
    }
    auto lib = [&](int) {
        Enc m(true, alloc);
        fill(m, n);
        benchmark::DoNotOptimize(m.getBinary());
    };
    auto base = [&](int) {
        benchmark::DoNotOptimize(plainFill<Plain>(out.data(), n));
        benchmark::ClobberMemory();
    };
    // What every build costs before it writes a byte: an empty message made and dropped, and
    // one call through the message's virtual table per field (getSize(), which does nothing
    // else but read the size).
    auto floor = [&](int) {
        Enc m(true, alloc);
        const MD_Message* msg = &m;
        benchmark::DoNotOptimize(msg);
        for (int f = 0; f < n; ++f) benchmark::DoNotOptimize(msg->getSize());
    };
    lib(0);
    AllocationCount count(state);
    alternate(state, lib, base, floor, 3);
}
BENCHMARK_TEMPLATE(BM_Goal_Build, MsgT)->Arg(20);
BENCHMARK_TEMPLATE(BM_Goal_Build, mInt)->Arg(20);
BENCHMARK_TEMPLATE(BM_Goal_Build, IterMap)->Arg(20);

// A typed read of a present INT through MD_Message& (as a consumer reads) against an indexed
// load from a flat array of payload offsets followed by the encoding's read of the value.
template <class Enc>
int flatRead(const char* base, size_t offset);
template <>
int flatRead<MsgT>(const char* base, size_t offset) {
    return int32_t(MD::getint32be(base + offset));
}
template <>
int flatRead<mInt>(const char* base, size_t offset) {
    const char* payload = base + offset;
    switch (uint8_t(payload[-1])) {
        case 1: return int8_t(payload[0]);
        case 2: return int16_t(MD::getint16le(payload));
        default: return int32_t(MD::getint32le(payload));
    }
}
template <>
int flatRead<IterMap>(const char* base, size_t offset) {
    return int32_t(MD::getint32le(base + offset));
}

template <class Enc>
void BM_Goal_GetInt(benchmark::State& state) {
    loadBenchFieldMap();
    const int n = int(state.range(0));
    Enc m(true);
    fill(m, n);
    const MD_Message* msg = &m;
    benchmark::DoNotOptimize(msg);  // read through the virtual interface, not devirtualised
    const std::vector<uint16_t> ids = randomIntIds(n);
    // The flat table: each field's payload offset, found once.
    std::vector<size_t> flat(kMapFields, 0);
    const char* base = reinterpret_cast<const char*>(m.getBinary());
    for (int k = 0; k < n; ++k) {
        MD::DATATYPES::TypeID type = 0;
        int size = 0;
        const unsigned char* p = m.getDataPtr(uint16_t(kFirstId + k), type, size);
        flat[k] = size_t(reinterpret_cast<const char*>(p) - base);
    }
    size_t i = 0, j = 0;
    auto lib = [&](int) {
        int value = 0;
        bool ok = msg->getInt(ids[i++ & 4095], value);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    };
    auto baseline = [&](int) {
        const size_t offset = flat[ids[j++ & 4095] - kFirstId];
        int value = flatRead<Enc>(base, offset);
        benchmark::DoNotOptimize(value);
    };
    for (uint16_t id : ids) {
        int a = 0;
        if (!msg->getInt(id, a) || a != flatRead<Enc>(base, flat[id - kFirstId])) {
            state.SkipWithError("the flat read differs from the library's");
            return;
        }
    }
    // A call through the virtual table that only reads the size: what any typed read through
    // MD_Message& costs before it looks the id up.
    auto floor = [&](int) { benchmark::DoNotOptimize(msg->getSize()); };
    AllocationCount count(state);
    alternate(state, lib, baseline, floor, 1.5);
}
BENCHMARK_TEMPLATE(BM_Goal_GetInt, MsgT)->Arg(20);
BENCHMARK_TEMPLATE(BM_Goal_GetInt, mInt)->Arg(20);
BENCHMARK_TEMPLATE(BM_Goal_GetInt, IterMap)->Arg(20);

// ---- Last, since they leave the process with a second thread behind them: the C library then
// ---- counts shared references with atomic operations, as it does in a receiver, instead of
// ---- the plain increments a single-threaded process gets away with.

void makeMultiThreaded() {
    static const bool done = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)done;
}

// Made and dropped on a private Allocator (whose pools each message refers to) and on the
// default pools (which no message counts a reference to), with a second thread in the process.
void BM_CreateDestroyPrivatePoolThreaded(benchmark::State& state) {
    makeMultiThreaded();
    BM_CreateDestroyPrivatePool(state);
}
BENCHMARK(BM_CreateDestroyPrivatePoolThreaded);

void BM_CreateDestroyDefaultPoolThreaded(benchmark::State& state) {
    makeMultiThreaded();
    BM_CreateDestroyDefaultPool(state);
}
BENCHMARK(BM_CreateDestroyDefaultPoolThreaded);

// The receiver's rebuild against its floor (as BM_Ratio_MIntRebuildToMemcpyAndWalk), with a
// second thread in the process.
void BM_Ratio_MIntRebuildToMemcpyAndWalkThreaded(benchmark::State& state) {
    makeMultiThreaded();
    BM_Ratio_MIntRebuildToMemcpyAndWalk(state);
}
BENCHMARK(BM_Ratio_MIntRebuildToMemcpyAndWalkThreaded)->Apply(SideBySide);

}  // namespace
