#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "util/allocator.hpp"

namespace {

using kelvaro::util::Allocator;

struct Payload {
    double values[16];
};

// One object taken and dropped per iteration, with `held` objects kept busy so
// that every search has to pass over them.
void BM_PoolAcquireRelease(benchmark::State &state) {
    Allocator<Payload> pool("benchmark");
    std::vector<std::shared_ptr<Payload>> held;
    for (int64_t i = 0; i < state.range(0); ++i) held.push_back(pool.next());
    for (auto _ : state) {
        auto item = pool.next();
        benchmark::DoNotOptimize(item.get());
    }
}
BENCHMARK(BM_PoolAcquireRelease)->Arg(0)->Arg(10)->Arg(50)->Arg(98);

// A steady pipeline: a window of `range` objects in flight, oldest released
// first, the way frames move through the system.
void BM_PoolRollingWindow(benchmark::State &state) {
    Allocator<Payload> pool("benchmark");
    const std::size_t window = static_cast<std::size_t>(state.range(0));
    std::vector<std::shared_ptr<Payload>> ring(window);
    std::size_t slot = 0;
    for (auto _ : state) {
        ring[slot] = nullptr;
        ring[slot] = pool.next();
        slot = (slot + 1) % window;
    }
}
BENCHMARK(BM_PoolRollingWindow)->Arg(4)->Arg(32)->Arg(90);

// Reference point: a fresh shared object per iteration.
void BM_MakeSharedBaseline(benchmark::State &state) {
    for (auto _ : state) {
        auto item = std::make_shared<Payload>();
        benchmark::DoNotOptimize(item.get());
    }
}
BENCHMARK(BM_MakeSharedBaseline);

} // namespace
