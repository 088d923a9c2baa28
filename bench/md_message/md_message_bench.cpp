// Cost of the market-data message on its hot paths, for MsgT messages of 10, 30 and 100
// fields: building and encoding, rebuilding from received bytes with a private Allocator,
// typed reads, iteration, in-place updates, cloning, and taking storage from a pool.
//
// Each benchmark reports "allocs/op", the heap allocations per operation counted by the
// malloc family below, measured after one warm-up operation: with pooled storage, building
// and rebuilding a message must make none. Baselines measured in the same run put the figures
// in proportion: a memcpy of the encoded bytes (the floor of a rebuild), and a typed read
// found by an ordered map and by walking the fields (what the offset index replaces).
#include "MD_FieldMap.h"
#include "MD_MsgT.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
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

}  // namespace
