// A small strict JSON reader for the format tests (objects, arrays, strings, numbers, booleans, null),
// enough to read a VST3 bundle's moduleinfo.json back. Keys keep their order; duplicates are an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nx::test {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;                           // Array
    std::vector<std::pair<std::string, JsonValue>> members; // Object, in file order

    // The member with this key, or null (also when this is no object).
    const JsonValue* find(const std::string& key) const;
    std::vector<std::string> keys() const;
};

// The parsed document, or nothing (error says where parsing stopped and why).
std::optional<JsonValue> parseJson(const std::string& text, std::string* error = nullptr);

} // namespace nx::test
