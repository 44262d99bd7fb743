// UPower property values, as a GetAll answer and a later PropertiesChanged delta, through
// applyUPowerProperties into mapUPowerDevice. The input chooses property names (mostly the
// ones the mapping reads) and values of any of several D-Bus types.
//
// Checked for every input: a device that is reported has a level within 0...100, an
// identifier that is its preference identifier, "@" and a transport, a name without
// surrounding white space that is also its preference name, a known kind, the level kind that
// BatteryLevel gives and no charging that is not known; a name of one line
// and at most kMaxDeviceNameBytes, and a name and identifier without an unsafe character
// (text::isUnsafeInText); the devices UPower
// says are not batteries, not present or without a reading are left out; the mapping of the
// same properties is the same every time.
#include "fuzz/FuzzChecks.h"
#include "adapters/upower/UPowerDeviceMapping.h"
#include "adapters/upower/UPowerDeviceProvider.h"
#include "base/log/Log.h"
#include "base/text/UnicodeString.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>

#include <cmath>
#include <iterator>
#include <map>
#include <string>

using namespace ampora;
using namespace ampora::devices;
using namespace ampora::upower;

namespace {

const char* const kNames[] = {"NativePath",  "Vendor",     "Model",    "Serial", "Type",        "State",
                              "Percentage",  "IsPresent",  "PowerSupply", "UpdateTime", "IconName", "Energy",
                              "BatteryLevel"};

sdbus::Variant someValue(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 8)) {
    case 0: return sdbus::Variant(in.ConsumeRandomLengthString(40));
    case 1: return sdbus::Variant(in.ConsumeIntegralInRange<uint32_t>(0, 32));
    case 2: return sdbus::Variant(in.ConsumeIntegral<uint32_t>());
    case 3: return sdbus::Variant(in.ConsumeFloatingPoint<double>());
    case 4: return sdbus::Variant(in.ConsumeFloatingPointInRange<double>(-10, 110));
    case 5: return sdbus::Variant(in.ConsumeBool());
    case 6: return sdbus::Variant(in.ConsumeIntegral<int64_t>());
    case 7: return sdbus::Variant(sdbus::Variant(in.ConsumeRandomLengthString(8)));
    default: return sdbus::Variant();
    }
}

std::map<std::string, sdbus::Variant> someProperties(FuzzedDataProvider& in) {
    std::map<std::string, sdbus::Variant> out;
    for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
        std::string name = in.ConsumeIntegralInRange(0, 7) ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]
                                                            : in.ConsumeRandomLengthString(12);
        try {
            out[name] = someValue(in);
        } catch (const sdbus::Error&) {
            // A value that cannot cross the bus (a string that is not UTF-8).
        }
    }
    return out;
}

bool trimmed(const std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    return !s.empty() && !space(s.front()) && !space(s.back());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Wrong types are logged at every value; the lines are of no use here.
    log::helperLog().setLowestLevel(std::nullopt);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    UPowerDeviceProperties p;
    p.objectPath = in.ConsumeBool() ? std::string(kUPowerDisplayDevicePath) : "/org/freedesktop/UPower/devices/d";
    auto all = someProperties(in);
    auto delta = someProperties(in);
    applyUPowerProperties(p, all);
    applyUPowerProperties(p, delta);

    auto mapping = mapUPowerDevice(p);
    auto again = mapUPowerDevice(p);
    AMPORA_FUZZ_CHECK(mapping.device == again.device && mapping.notes == again.notes, "the mapping is a function");
    for (const auto& note : mapping.notes) AMPORA_FUZZ_CHECK(!note.message.empty(), "a note says something");

    const bool leftOut = p.objectPath == kUPowerDisplayDevicePath || p.type == upower_type::kLinePower ||
                         p.isPresent == false || !p.percentage || std::isnan(*p.percentage);
    if (leftOut) {
        AMPORA_FUZZ_CHECK(!mapping.device, "left out");
        AMPORA_FUZZ_CHECK(!mapping.notes.empty(), "a device left out is noted");
        return 0;
    }
    if (!mapping.device) {
        // Only "no reading yet" remains: zero percent, no known state and no coarse level.
        AMPORA_FUZZ_CHECK(*p.percentage == 0 && p.state.value_or(upower_state::kUnknown) == upower_state::kUnknown &&
                              upowerLevelKind(p.batteryLevel) == BatteryLevelKind::percentage,
                          "left out without a reason");
        return 0;
    }
    const auto& d = *mapping.device;
    AMPORA_FUZZ_CHECK(d.batteryLevel() <= 100, std::to_string(d.batteryLevel()));
    AMPORA_FUZZ_CHECK(trimmed(d.preferenceIdentifier()), d.preferenceIdentifier());
    const std::string& id = d.identifier();
    AMPORA_FUZZ_CHECK(id.size() > d.preferenceIdentifier().size() + 1 && id.starts_with(d.preferenceIdentifier() + "@"),
                      id);
    AMPORA_FUZZ_CHECK(trimmed(d.name()) && d.name() == d.preferenceName(), d.name());
    AMPORA_FUZZ_CHECK(d.name().size() <= kMaxDeviceNameBytes, d.name());
    AMPORA_FUZZ_CHECK(d.name().find_first_of("\t\n\r") == std::string::npos, d.name());
    for (const auto& text : {d.name(), id}) {
        size_t unsafe = 0;
        text::replacingCharacters(text, text::isUnsafeInText, unsafe);
        AMPORA_FUZZ_CHECK(unsafe == 0, text);
    }
    AMPORA_FUZZ_CHECK(static_cast<uint8_t>(d.kind()) <= static_cast<uint8_t>(DeviceKind::ups), id);
    AMPORA_FUZZ_CHECK(d.kind() == upowerKind(p.type, p.powerSupply), id);
    AMPORA_FUZZ_CHECK(d.batteryLevelKind() == upowerLevelKind(p.batteryLevel), id);
    AMPORA_FUZZ_CHECK(d.isChargingKnown() || !d.isCharging(), "charging is never a guess");
    return 0;
}
