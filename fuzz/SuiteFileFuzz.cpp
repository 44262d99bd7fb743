// The suite file as the main application may leave it (any bytes: XML or binary property
// lists, half-written or foreign files), read, merged with connected devices and written back
// through the same road as a device report: PreferencesCenter::modifyDevicePreferenceEntries
// with mergedPreferenceEntries, on a real file under the real lock.
//
// Checked for every input:
// - a file that parses keeps every key the agent does not own, value for value, and the
//   entries read back are the merged list; read from the file by a new reader, each as XML
//   carries it (a character that XML cannot carry is written as U+FFFD);
// - a file that does not parse (libplist refuses it, or its shape is past the agent's bounds) is
//   kept aside byte for byte when the agent writes; a file whose rewrite the agent's next read
//   would refuse is left as it was;
// - what the agent wrote is stable: merging the same devices again writes nothing (a value
//   that did not survive the round trip would make every report rewrite the file). The same
//   for a new reader of the file; when the file held characters that XML cannot carry, one more
//   write may follow there (entries that became alike or changed their order), none after it.
#include "fuzz/FuzzChecks.h"
#include "adapters/plist/PlistShape.h"
#include "adapters/plist/PropertyList.h"
#include "adapters/suite/StatCachedRead.h"
#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "base/log/Log.h"
#include "base/text/UnicodeString.h"
#include "core/preferences/DevicePreferenceEntries.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace ampora;
namespace fs = std::filesystem;

namespace {

fs::path workDirectory;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each value of dict but the agent's list, as XML text.
std::map<std::string, std::string> foreignValues(plist_t dict) {
    std::map<std::string, std::string> out;
    suite::forEachMember(dict, [&](const char* key, plist_t value) {
        if (std::string(key) != "devicePreferenceEntries")
            out[suite::xmlCarriableText(key)] = suite::xmlPropertyList(value);
    });
    return out;
}

std::string someText(FuzzedDataProvider& in) {
    // Identifiers and names that meet in the stored list: a small pool, with the two
    // normalisation forms of one name, and now and then any text that can cross D-Bus (where
    // devices come from: well-formed UTF-8 without NUL) as the UPower mapping leaves it.
    static constexpr const char* kPool[] = {"AA:BB", "Mouse", "Caf\xC3\xA9", "Cafe\xCC\x81", "zebra", "Zebra", ""};
    const char* pick = kPool[in.ConsumeIntegralInRange<size_t>(0, std::size(kPool) - 1)];
    if (in.ConsumeIntegralInRange(0, 3)) return pick;
    std::string text = in.ConsumeRandomLengthString(24);
    if (text.find('\0') != std::string::npos || !fuzz::wellFormedUTF8(text)) return pick;
    size_t replaced = 0;
    return text::replacingCharacters(text, text::isUnsafeInText, replaced);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::helperLog().setLowestLevel(std::nullopt);
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                       : fs::temp_directory_path();
    std::string tmpl = (base / "ampora-fuzz-suite-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fuzz::fail("cannot make a work directory");
    workDirectory = tmpl;
    std::atexit([] {
        std::error_code e;
        fs::remove_all(workDirectory, e);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    devices::DeviceList devices;
    for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) {
        std::string id = someText(in), name = someText(in);
        auto kind = static_cast<devices::DeviceKind>(in.ConsumeIntegralInRange(0, 8));
        devices.push_back(std::make_shared<devices::ConcreteDevice>(id + "@bluez", name, in.ConsumeIntegral<uint16_t>(),
                                                                      in.ConsumeBool(), kind, id, name));
    }
    const std::string original = in.ConsumeRemainingBytesAsString();

    std::error_code ec;
    for (auto& entry : fs::directory_iterator(workDirectory, ec)) fs::remove_all(entry.path(), ec);
    const fs::path file = workDirectory / "suite.plist";
    if (!original.empty()) std::ofstream(file, std::ios::binary) << original;

    suite::SuiteDefaults suite(file);
    suite::PreferencesCenter center(suite);
    // Past the agent's bounds, the file does not parse (and libplist would recurse here too).
    const bool withinBounds = !suite::StatCachedRead::refusalOf(original);
    suite::Plist before = withinBounds ? suite::parsePropertyList(original) : suite::Plist();
    const bool readable = before && plist_get_node_type(before.get()) == PLIST_DICT;

    std::optional<std::vector<preferences::PreferenceEntry>> merged;
    center.modifyDevicePreferenceEntries([&](const std::vector<preferences::PreferenceEntry>& stored) {
        merged = preferences::mergedPreferenceEntries(devices, stored);
        return merged;
    });

    if (!merged) {
        AMPORA_FUZZ_CHECK(original.empty() ? !fs::exists(file) : readFile(file) == original, "nothing to write");
        return 0;
    }
    const std::string written = readFile(file);
    if (readable && written == original) {
        // Not written: the file would have been one its next read refuses. What the agent adds
        // (at most five entries) is far below the margins taken here.
        const std::string foreign = suite::xmlPropertyList(before.get());
        const auto& bounds = suite::StatCachedRead::kMaxShape;
        AMPORA_FUZZ_CHECK(foreign.size() > suite::StatCachedRead::kMaxFileSize - (64 << 10) ||
                              suite::plistRefusal(foreign, {bounds.maxDepth - 4, bounds.maxNodes - 100,
                                                            bounds.maxBytes - (64 << 10)}),
                          "a file its next read takes is written");
        return 0;
    }
    suite::Plist after = suite::parsePropertyList(written);
    AMPORA_FUZZ_CHECK(after && plist_get_node_type(after.get()) == PLIST_DICT, "the written file parses");
    if (readable) {
        AMPORA_FUZZ_CHECK(foreignValues(before.get()) == foreignValues(after.get()), "the main application's keys");
    } else if (!original.empty()) {
        size_t asides = 0;
        for (auto& entry : fs::directory_iterator(workDirectory, ec)) {
            if (entry.path().filename().string().starts_with("suite.plist.unreadable-")) {
                ++asides;
                AMPORA_FUZZ_CHECK(readFile(entry.path()) == original, "kept aside as it was");
            }
        }
        AMPORA_FUZZ_CHECK(asides == 1, "one file kept aside");
    }
    const auto stored = center.devicePreferenceEntries();
    AMPORA_FUZZ_CHECK(stored == *merged, "the entries read back are the merged ones");
    AMPORA_FUZZ_CHECK(!preferences::mergedPreferenceEntries(devices, stored), "a second report writes nothing");

    // The file as another process, or the agent after a restart, reads it.
    auto carried = *merged;
    for (auto& entry : carried) {
        entry.deviceIdentifier = suite::xmlCarriableText(entry.deviceIdentifier);
        entry.deviceName = suite::xmlCarriableText(entry.deviceName);
    }
    suite::SuiteDefaults fresh(file);
    suite::PreferencesCenter freshCenter(fresh);
    auto fromFile = freshCenter.devicePreferenceEntries();
    AMPORA_FUZZ_CHECK(fromFile == carried, "the file holds the merged entries as XML carries them");
    if (carried != *merged) {
        freshCenter.modifyDevicePreferenceEntries([&](const std::vector<preferences::PreferenceEntry>& again) {
            return preferences::mergedPreferenceEntries(devices, again);
        });
        fromFile = freshCenter.devicePreferenceEntries();
    }
    AMPORA_FUZZ_CHECK(!preferences::mergedPreferenceEntries(devices, fromFile),
                      "a report after a restart writes nothing");
    return 0;
}
