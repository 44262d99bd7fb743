// The preference merge on a large stored list, beside the cost of the file write it guards.
#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "core/preferences/DevicePreferenceEntries.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace ampora;

namespace {

std::vector<preferences::PreferenceEntry> storedEntries(size_t n) {
    std::vector<preferences::PreferenceEntry> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({"AA:BB:CC:DD:" + std::to_string(100000 + i), "Device " + std::to_string(i), i % 3 != 0,
                       i % 101, i % 9});
    return out;
}

devices::DeviceList connected(size_t n, uint16_t level) {
    devices::DeviceList out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(std::make_shared<devices::ConcreteDevice>(
            "id-" + std::to_string(i), "Device " + std::to_string(i * 20), level, false,
            static_cast<devices::DeviceKind>(i % 9), "AA:BB:CC:DD:" + std::to_string(100000 + i * 20),
            "Device " + std::to_string(i * 20)));
    return out;
}

// 1,000 stored entries, 50 connected devices: merge, sort and compare.
void BM_MergeChanged(benchmark::State& state) {
    auto stored = storedEntries(static_cast<size_t>(state.range(0)));
    auto devices = connected(static_cast<size_t>(state.range(1)), 42);
    for (auto _ : state) benchmark::DoNotOptimize(preferences::mergedPreferenceEntries(devices, stored));
}
BENCHMARK(BM_MergeChanged)->Args({1000, 50})->Unit(benchmark::kMicrosecond);

// The same devices again: the merge finds nothing to write.
void BM_MergeUnchanged(benchmark::State& state) {
    auto devices = connected(static_cast<size_t>(state.range(1)), 42);
    auto stored = *preferences::mergedPreferenceEntries(devices, storedEntries(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(preferences::mergedPreferenceEntries(devices, stored));
}
BENCHMARK(BM_MergeUnchanged)->Args({1000, 50})->Unit(benchmark::kMicrosecond);

// The locked, durable write of the same 1,000-entry list (temporary file, fsync, rename).
void BM_WriteSuiteFile(benchmark::State& state) {
    char dir[] = "/tmp/ampora-bench-XXXXXX";
    std::filesystem::path root = mkdtemp(dir);
    suite::SuiteDefaults suite(root / "bench.plist");
    suite::PreferencesCenter center(suite);
    auto entries = storedEntries(static_cast<size_t>(state.range(0)));
    uint64_t level = 0;
    for (auto _ : state) {
        entries[0].lastRecordedBatteryPercentageLevel = ++level % 100;
        center.setDevicePreferenceEntries(entries);
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_WriteSuiteFile)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Reading and parsing the same file, as the first report after a change of the file does.
void BM_ReadSuiteFile(benchmark::State& state) {
    char dir[] = "/tmp/ampora-bench-XXXXXX";
    std::filesystem::path root = mkdtemp(dir);
    suite::SuiteDefaults writer(root / "bench.plist");
    suite::PreferencesCenter(writer)
        .setDevicePreferenceEntries(storedEntries(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        suite::SuiteDefaults suite(root / "bench.plist"); // nothing read yet
        benchmark::DoNotOptimize(suite::PreferencesCenter(suite).devicePreferenceEntries());
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_ReadSuiteFile)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The preference step of a report that changes nothing, on a file read before: merge and
// compare with the 1,000 stored entries; the file is only looked at (stat), never read.
void BM_UnchangedReport(benchmark::State& state) {
    char dir[] = "/tmp/ampora-bench-XXXXXX";
    std::filesystem::path root = mkdtemp(dir);
    suite::SuiteDefaults suite(root / "bench.plist");
    suite::PreferencesCenter center(suite);
    auto devices = connected(static_cast<size_t>(state.range(1)), 42);
    center.setDevicePreferenceEntries(
        *preferences::mergedPreferenceEntries(devices, storedEntries(static_cast<size_t>(state.range(0)))));
    // A file written in the current clock tick is read again each time; let the tick pass.
    usleep(20000);
    center.devicePreferenceEntries();
    bool wrote = false;
    for (auto _ : state)
        center.modifyDevicePreferenceEntries([&](const std::vector<preferences::PreferenceEntry>& stored) {
            auto merged = preferences::mergedPreferenceEntries(devices, stored);
            wrote |= merged.has_value();
            return merged;
        });
    if (wrote) state.SkipWithError("the report found something to write");
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_UnchangedReport)->Args({1000, 50})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
