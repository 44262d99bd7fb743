// ampora-ctl reading the agent's Devices() and Readings() replies and printing them. The wire
// format is sd-bus's to check (signatures, well-formed UTF-8, no NUL); what is ours is turning
// whatever values the agent sends into an answer, a table for a terminal and a JSON array for
// scripts. The input chooses has_devices, up to 8 device structs with any field values, an
// error dictionary whose entries have any name and a value of any of several D-Bus types, and
// up to 8 readings naming those devices or others, with a known level name or any text.
//
// Checked for every input:
// - the JSON output is strict JSON (RFC 8259, well-formed UTF-8) that reads back as the same
//   rows, a string that was not well-formed UTF-8 coming back well-formed;
// - each row is read as the first reading of its identifier says (a level name not known is
//   unknown), or as a percentage without one;
// - the table has its header and one line per device, and holds nothing a terminal acts on
//   (control characters, bidirectional overrides) and nothing that is not UTF-8;
// - an agent error reads as printable text.
#include "fuzz/FuzzChecks.h"
#include "programs/ctl/DeviceReply.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sdbus-c++/Error.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace ampora;

namespace {

// A strict reader for the JSON that formatJSON writes: an array of flat objects.
class JSONReader {
public:
    // Keeps a reference, so the text must outlive the reader.
    explicit JSONReader(const std::string& text) : s_(text) {}

    using Value = std::variant<std::string, double, bool, std::nullptr_t>;
    using Object = std::vector<std::pair<std::string, Value>>;

    // Recursive descent with one method per grammar element, each returning nullopt at the first
    // departure. Whitespace is accepted nowhere between tokens, and a trailing comma fails because
    // object() then meets the closing bracket. An empty array gives an empty list, which is not
    // the same as nullopt.
    std::optional<std::vector<Object>> document() {
        std::vector<Object> out;
        if (!take('[')) return std::nullopt;
        if (!take(']')) {
            do {
                auto o = object();
                if (!o) return std::nullopt;
                out.push_back(std::move(*o));
            } while (take(','));
            if (!take(']')) return std::nullopt;
        }
        // The array must be the whole text: even a newline after the closing bracket is refused.
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    // Moves on only when the character matches, so a caller can try one token and then another at
    // the same place. At the end of the text it is false.
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    // Members stay in the order written, repeated names included, so that the caller can check
    // names and order by index.
    std::optional<Object> object() {
        Object out;
        if (!take('{')) return std::nullopt;
        if (take('}')) return out;
        do {
            auto key = string();
            if (!key || !take(':')) return std::nullopt;
            auto v = value();
            if (!v) return std::nullopt;
            out.emplace_back(std::move(*key), std::move(*v));
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return out;
    }

    // Accepts only what a flat row needs: a string, true, false, null or an unsigned whole number.
    // A nested array or object matches none of these and is refused.
    std::optional<Value> value() {
        if (i_ < s_.size() && s_[i_] == '"') {
            auto str = string();
            if (!str) return std::nullopt;
            return Value(std::move(*str));
        }
        // compare clamps the length at the end of the text, so a cut-off word is simply unequal.
        // i_ never exceeds the size, so the position cannot throw.
        if (s_.compare(i_, 4, "true") == 0) {
            i_ += 4;
            return Value(true);
        }
        if (s_.compare(i_, 5, "false") == 0) {
            i_ += 5;
            return Value(false);
        }
        if (s_.compare(i_, 4, "null") == 0) {
            i_ += 4;
            return Value(nullptr);
        }
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        // "0" passes and "01" does not; "-1" is refused because no digit was read. Of "1.5" only
        // the 1 is taken, and the caller then fails on the point.
        if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return std::nullopt;
        return Value(std::stod(s_.substr(start, i_ - start)));
    }

    // Writes one code point in one to four bytes, six bits in each byte after the first: U+20AC
    // becomes E2 82 AC. The caller must pass no surrogate; string() refuses lone ones and joins
    // pairs before calling.
    static void appendUTF8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads four hex digits, the most significant first: "00e9" gives 0xE9. The length is checked
    // up front, so the loop needs no bound of its own. A bad digit leaves i_ part way, which does
    // no harm as the whole parse then fails.
    std::optional<uint32_t> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // Copies plain bytes and decodes escapes until the closing quote. Encoding is checked once at
    // the end, on the raw text, rather than byte by byte.
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20) return std::nullopt; // must be escaped
            if (c != '\\') {
                out += s_[i_++];
                continue;
            }
            // Steps over the backslash; a text that ends right after it has no escape to read.
            if (++i_ >= s_.size()) return std::nullopt;
            char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = hex4();
                if (!cp) return std::nullopt;
                // A high surrogate must be followed at once by an escaped low one. D83D then DE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (!take('\\') || !take('u')) return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                    // A low surrogate with no high one before it is no code point.
                    return std::nullopt;
                }
                appendUTF8(out, *cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        if (!take('"')) return std::nullopt;
        // i_ is now past the closing quote, hence the 1 taken off: for "ab" at the start of a
        // text, start is 1 and i_ is 4, which leaves 2 bytes. Escapes are ASCII and decode to
        // whole code points, so a well-formed raw text means a well-formed result.
        if (!fuzz::wellFormedUTF8(s_.substr(start, i_ - 1 - start))) return std::nullopt;
        return out;
    }

    const std::string& s_;
    size_t i_ = 0;
};

// Code points a terminal would act on, or that reorder what follows them.
bool terminalSafe(const std::string& text, bool allowNewline) {
    // Checked first because the byte tests below rely on it: in well-formed UTF-8, C2 and E2 occur
    // only as lead bytes and values below 0x80 only as whole characters, so no test can match
    // inside another character.
    if (!fuzz::wellFormedUTF8(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '\n' && allowNewline) continue;
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080 to U+009F are C2 80 to C2 9F; C2 A0, the no-break space, passes.
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false; // C1
        if (b == 0xE2 && i + 2 < text.size()) {
            unsigned char b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
            if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return false; // U+202A..U+202E
            if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return false; // U+2066..U+2069
        }
    }
    return true;
}

// The type is drawn independently of the entry's name, so "code" may carry a string or a list and
// "description" a number.
std::optional<sdbus::Variant> someVariant(FuzzedDataProvider& in) {
    try {
        switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: return sdbus::Variant(in.ConsumeRandomLengthString(64));
        case 1: return sdbus::Variant(in.ConsumeIntegral<int64_t>());
        case 2: return sdbus::Variant(in.ConsumeIntegral<int32_t>());
        case 3: return sdbus::Variant(in.ConsumeBool());
        case 4: return sdbus::Variant(in.ConsumeFloatingPoint<double>());
        case 5: return sdbus::Variant(std::vector<std::string>{in.ConsumeRandomLengthString(16)});
        default: return sdbus::Variant();
        }
    } catch (const sdbus::Error&) {
        return std::nullopt; // a value that cannot cross the bus (a string that is not UTF-8)
    }
}

} // namespace

// libFuzzer calls this once per input. An input that runs out yields zeros and empty strings, so
// any size is valid; an empty one ends at the check for no list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool hasDevices = in.ConsumeBool();
    // The count is drawn apart from hasDevices, so a reply may deny having a list and still carry
    // structs, or claim one that is empty.
    std::vector<ctl::DeviceStruct> devices(in.ConsumeIntegralInRange(0, 8));
    for (auto& d : devices) {
        // C++ leaves the evaluation order of these arguments open, so which input bytes fill which
        // field can differ between builds.
        d = ctl::DeviceStruct(in.ConsumeRandomLengthString(48), in.ConsumeRandomLengthString(48),
                              in.ConsumeIntegral<uint16_t>(), in.ConsumeBool(), in.ConsumeIntegral<uint8_t>(),
                              in.ConsumeIntegral<uint32_t>(), in.ConsumeRandomLengthString(48),
                              in.ConsumeRandomLengthString(48));
    }
    ctl::ErrorInfo error;
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        static constexpr const char* kNames[] = {"description", "domain", "code"};
        std::string name = in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange(0, 2)] : in.ConsumeRandomLengthString(16);
        // A refused value leaves its entry out and a repeated name overwrites the earlier one, so
        // the dictionary may end up smaller than n, or empty.
        if (auto v = someVariant(in)) error[name] = *v;
    }

    std::vector<ctl::ReadingStruct> readings(in.ConsumeIntegralInRange(0, 8));
    for (auto& r : readings) {
        static constexpr const char* kLevels[] = {"percentage", "unknown", "critical", "low", "normal", "high", "full"};
        // About half the readings name a real device, as random text would hardly ever match one.
        // The empty test comes first because size() - 1 would wrap around with no devices.
        std::string identifier = !devices.empty() && in.ConsumeBool()
                                     ? devices[in.ConsumeIntegralInRange<size_t>(0, devices.size() - 1)].get<0>()
                                     : in.ConsumeRandomLengthString(48);
        std::string level =
            in.ConsumeBool() ? kLevels[in.ConsumeIntegralInRange(0, 6)] : in.ConsumeRandomLengthString(16);
        r = ctl::ReadingStruct(identifier, level, in.ConsumeBool());
    }

    auto answer = ctl::decodeDevicesReply(hasDevices, devices, error);
    using Kind = ctl::DevicesAnswer::Kind;
    // An error outranks has_devices: even a reply that carries devices must then read as an error,
    // and on a single line, since no newline is allowed.
    if (!error.empty()) {
        AMPORA_FUZZ_CHECK(answer.kind == Kind::agentError, "an error dictionary is an error");
        AMPORA_FUZZ_CHECK(!answer.error.empty() && terminalSafe(answer.error, false), answer.error);
        return 0;
    }
    AMPORA_FUZZ_CHECK(answer.kind == (hasDevices ? Kind::devices : Kind::noList), "has_devices decides");
    if (answer.kind != Kind::devices) return 0;
    auto rows = answer.devices;
    // Devices that share an identifier each keep their own row.
    AMPORA_FUZZ_CHECK(rows.size() == devices.size(), "one row per device");
    // The switch comes from the preferences file, not the reply: off, on or none, row by row.
    for (size_t i = 0; i < rows.size(); ++i)
        if (i % 3 != 2) rows[i].notificationsEnabled = i % 3 == 1;
    ctl::applyReadingsReply(rows, true, readings, {});
    for (auto& r : rows) {
        // The expected result is worked out here from the input alone. With two readings for one
        // identifier, say "low" and then "full", the row must be low.
        auto first = std::find_if(readings.begin(), readings.end(),
                                  [&](const ctl::ReadingStruct& reading) { return reading.get<0>() == r.identifier; });
        auto kind = first == readings.end() ? devices::BatteryLevelKind::percentage
                                            : devices::batteryLevelKindNamed(first->get<1>())
                                                  .value_or(devices::BatteryLevelKind::unknown);
        AMPORA_FUZZ_CHECK(r.levelKind == kind, r.identifier);
        // A row without a reading counts its charging state as known.
        AMPORA_FUZZ_CHECK(r.chargingKnown == (first == readings.end() || first->get<2>()), r.identifier);
    }

    const std::string json = ctl::formatJSON(rows);
    auto parsed = JSONReader(json).document();
    // The lines below dereference parsed, so this check has to come before them.
    AMPORA_FUZZ_CHECK(parsed.has_value(), json);
    AMPORA_FUZZ_CHECK(parsed->size() == rows.size(), json);
    // The names in the exact order in which they must be written. The numeric indexes below refer
    // to positions in this list, so a field added to or moved in the output has to be followed
    // here and there.
    static constexpr const char* kKeys[] = {"identifier",           "name",           "batteryLevel",
                                            "isCharging",           "kind",           "sortOrder",
                                            "preferenceIdentifier", "preferenceName", "notificationsEnabled",
                                            "batteryLevelKind",     "isChargingKnown"};
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& object = (*parsed)[i];
        // An extra or missing member fails here, before any member is reached by index.
        AMPORA_FUZZ_CHECK(object.size() == std::size(kKeys), json);
        for (size_t k = 0; k < std::size(kKeys); ++k) AMPORA_FUZZ_CHECK(object[k].first == kKeys[k], json);
        const auto& r = rows[i];
        // Lined up with kKeys: the null pointers hold the places of the four members that are not
        // strings, and the loop below visits only the others.
        const std::string* strings[] = {&r.identifier, &r.name, nullptr, nullptr, nullptr, nullptr,
                                        &r.preferenceIdentifier, &r.preferenceName};
        for (size_t k : {0, 1, 6, 7}) {
            auto* got = std::get_if<std::string>(&object[k].second);
            AMPORA_FUZZ_CHECK(got, json);
            // Text that was not well-formed cannot come back unchanged, so it is not compared; the
            // reader has already refused any output that is not well-formed.
            if (fuzz::wellFormedUTF8(*strings[k]))
                AMPORA_FUZZ_CHECK(*got == *strings[k], json);
        }
        // std::get throws when the member has another type, which ends the run as a failure too.
        // These numbers have at most 32 bits, so a double holds them exactly.
        AMPORA_FUZZ_CHECK(std::get<double>(object[2].second) == r.batteryLevel, json);
        AMPORA_FUZZ_CHECK(std::get<bool>(object[3].second) == r.isCharging, json);
        AMPORA_FUZZ_CHECK(std::get<double>(object[4].second) == r.kind, json);
        AMPORA_FUZZ_CHECK(std::get<double>(object[5].second) == r.sortOrder, json);
        if (r.notificationsEnabled)
            AMPORA_FUZZ_CHECK(std::get<bool>(object[8].second) == *r.notificationsEnabled, json);
        else
            AMPORA_FUZZ_CHECK(std::holds_alternative<std::nullptr_t>(object[8].second), json);
        // The name comes from the row's kind, not from the reading's text, so a level name that
        // was not known is written as the name for unknown.
        AMPORA_FUZZ_CHECK(std::get<std::string>(object[9].second) == devices::batteryLevelKindName(r.levelKind), json);
        AMPORA_FUZZ_CHECK(std::get<bool>(object[10].second) == r.chargingKnown, json);
    }

    const std::string table = ctl::formatTable(rows);
    // Newlines are let through here as line ends; one that slipped in from a device's name is
    // caught by the line count below.
    AMPORA_FUZZ_CHECK(terminalSafe(table, true), table);
    size_t lines = 0;
    for (char c : table) lines += c == '\n';
    AMPORA_FUZZ_CHECK(!table.empty() && table.back() == '\n', table);
    // Three devices must give four lines. With no devices there is still one.
    AMPORA_FUZZ_CHECK(lines == (rows.empty() ? 1 : rows.size() + 1), table);
    return 0;
}
