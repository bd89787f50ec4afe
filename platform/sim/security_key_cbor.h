// The small CBOR model the software security keys read requests into and write answers from.
// Answers are written in CTAP's canonical form: the shortest heads, definite lengths, and map
// keys sorted by their encoded length and then their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvsim::detail::cbor {

struct Entry;

struct Value {
    enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null };

    Type type = Type::Null;
    std::uint64_t number = 0;  // Unsigned: the value; Negative: the value is -1 - number
    std::vector<std::uint8_t> bytes;
    std::string text;
    std::vector<Value> items;    // Array
    std::vector<Entry> entries;  // Map, in the order given or read
    bool flag = false;           // Bool

    static Value integer(std::int64_t value);
    static Value byteString(std::vector<std::uint8_t> value);
    static Value textString(std::string value);
    static Value array(std::vector<Value> values);
    static Value map(std::vector<Entry> entries);
    static Value boolean(bool value);

    // The integer, when the value is one that fits 64 signed bits.
    std::optional<std::int64_t> asInteger() const;
    // The map entry with that key; null when there is none or this is no map.
    const Value* find(std::int64_t key) const;
    const Value* find(std::string_view key) const;
};

// One key and value of a map. A struct of its own rather than std::pair<Value, Value>: that pair's
// definition asks whether Value is default-constructible, which needs Value's destructor and so
// the pair complete, a cycle that clang refuses.
struct Entry {
    Entry(Value k, Value v) : key(std::move(k)), value(std::move(v)) {}
    Value key;
    Value value;
};

// The canonical encoding.
std::vector<std::uint8_t> encode(const Value& value);

// One well-formed data item filling all of `data`, nested at most a few levels deep, with no
// tags, floats or indefinite lengths; none otherwise.
std::optional<Value> decode(const std::uint8_t* data, std::size_t size);

}  // namespace qvsim::detail::cbor
