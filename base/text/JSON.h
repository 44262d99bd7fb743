#pragma once
// JSON text as the helper and its tools write it: string literals and objects whose members
// keep the order in which they are added. The output is always valid JSON in UTF-8, whatever
// the input: each byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF included) is written as U+FFFD. Device names come from
// the devices themselves and crash reports from anywhere, so they may hold anything.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::text {

// A quoted JSON string of text: '"', '\', and the C0 controls and DEL escaped.
std::string jsonString(std::string_view text);

class JSONObject {
public:
    JSONObject& string(std::string_view key, std::string_view value);
    JSONObject& number(std::string_view key, int64_t value);
    JSONObject& boolean(std::string_view key, bool value);
    JSONObject& null(std::string_view key);
    // A value already written as JSON (an object or an array of this writer).
    JSONObject& raw(std::string_view key, std::string_view json);
    std::string text() const { return text_ + "}"; }

private:
    JSONObject& key(std::string_view key);
    std::string text_ = "{";
};

// A JSON array of values already written as JSON.
std::string jsonArray(const std::vector<std::string>& values);

} // namespace ampora::text
