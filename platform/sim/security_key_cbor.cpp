// Requests are parsed with libcbor and copied into the small model; answers are written here, so
// that their form (CTAP's canonical one) does not depend on how libcbor chooses integer widths.
#include "platform/sim/security_key_cbor.h"

#include <cbor.h>

#include <algorithm>
#include <limits>

namespace qvsim::detail::cbor {
namespace {

// Deeper than any CTAP2 request nests (a getAssertion's allow list entry is three levels down).
constexpr int kDeepest = 8;

// Writes a CBOR item head in its shortest form: the major type in the top three bits, and the
// argument in the low five bits when it is below 24. Otherwise those bits hold 24 to 27, for 1, 2,
// 4 or 8 argument bytes that follow. Unsigned 10 becomes 0a; 500 becomes 19 01 f4.
void head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument)
{
    const auto type = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(type | argument));
        return;
    }
    int bytes = 8;
    std::uint8_t info = 27;
    if (argument <= 0xff) {
        bytes = 1;
        info = 24;
    } else if (argument <= 0xffff) {
        bytes = 2;
        info = 25;
    } else if (argument <= 0xffffffff) {
        bytes = 4;
        info = 26;
    }
    out.push_back(static_cast<std::uint8_t>(type | info));
    // Most significant byte first; the cast keeps the low eight bits of each shift. For 500 the
    // shifts are 8 and 0, giving 01 and f4.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(argument >> shift));
}

void write(std::vector<std::uint8_t>& out, const Value& value)
{
    switch (value.type) {
        case Value::Type::Unsigned:
            head(out, 0, value.number);
            break;
        case Value::Type::Negative:
            // The number of a negative value is already in CBOR's form, -1 minus the value, so it
            // goes out unchanged.
            head(out, 1, value.number);
            break;
        case Value::Type::Bytes:
            head(out, 2, value.bytes.size());
            out.insert(out.end(), value.bytes.begin(), value.bytes.end());
            break;
        case Value::Type::Text:
            head(out, 3, value.text.size());
            out.insert(out.end(), value.text.begin(), value.text.end());
            break;
        case Value::Type::Array:
            head(out, 4, value.items.size());
            for (const Value& item : value.items) write(out, item);
            break;
        case Value::Type::Map: {
            // Keys are encoded first because the canonical order compares their encoded bytes,
            // shorter ones first. Keys 10, 100 and -1 encode as 0a, 18 64 and 20, so they are
            // written as 10, -1, 100. The pointers refer to the entries of value, which stay in
            // place during the call.
            std::vector<std::pair<std::vector<std::uint8_t>, const Value*>> encoded;
            for (const auto& [key, item] : value.entries) encoded.emplace_back(encode(key), &item);
            std::sort(encoded.begin(), encoded.end(), [](const auto& a, const auto& b) {
                if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
                return a.first < b.first;
            });
            head(out, 5, encoded.size());
            for (const auto& [key, item] : encoded) {
                out.insert(out.end(), key.begin(), key.end());
                write(out, *item);
            }
            break;
        }
        case Value::Type::Bool:
            out.push_back(value.flag ? 0xf5 : 0xf4);
            break;
        case Value::Type::Null:
            out.push_back(0xf6);
            break;
    }
}

// Copies the item and everything below it, so the result keeps no pointer into libcbor's tree. The
// outermost item has depth 0; an item at depth 9 is refused, which bounds the recursion. One
// refused element makes the whole conversion fail.
std::optional<Value> convert(const cbor_item_t* item, int depth)
{
    if (depth > kDeepest) return std::nullopt;
    Value value;
    switch (cbor_typeof(item)) {
        case CBOR_TYPE_UINT:
            value.type = Value::Type::Unsigned;
            value.number = cbor_get_int(item);
            return value;
        case CBOR_TYPE_NEGINT:
            value.type = Value::Type::Negative;
            // libcbor gives the raw argument here, not the signed value: -7 arrives as 6, the same
            // form that Value::integer stores.
            value.number = cbor_get_int(item);
            return value;
        case CBOR_TYPE_BYTESTRING:
            // An indefinite-length string is held as separate chunks, so its handle would not
            // point at contiguous bytes. Text strings are refused for the same reason.
            if (!cbor_bytestring_is_definite(item)) return std::nullopt;
            value.type = Value::Type::Bytes;
            value.bytes.assign(cbor_bytestring_handle(item),
                               cbor_bytestring_handle(item) + cbor_bytestring_length(item));
            return value;
        case CBOR_TYPE_STRING:
            if (!cbor_string_is_definite(item)) return std::nullopt;
            value.type = Value::Type::Text;
            value.text.assign(reinterpret_cast<const char*>(cbor_string_handle(item)),
                              cbor_string_length(item));
            return value;
        case CBOR_TYPE_ARRAY: {
            if (!cbor_array_is_definite(item)) return std::nullopt;
            value.type = Value::Type::Array;
            cbor_item_t** items = cbor_array_handle(item);
            for (std::size_t i = 0; i < cbor_array_size(item); ++i) {
                auto converted = convert(items[i], depth + 1);
                if (!converted) return std::nullopt;
                value.items.push_back(std::move(*converted));
            }
            return value;
        }
        case CBOR_TYPE_MAP: {
            if (!cbor_map_is_definite(item)) return std::nullopt;
            value.type = Value::Type::Map;
            const cbor_pair* pairs = cbor_map_handle(item);
            for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
                auto key = convert(pairs[i].key, depth + 1);
                auto entry = convert(pairs[i].value, depth + 1);
                if (!key || !entry) return std::nullopt;
                // Entries keep the order they arrived in, and repeated keys are kept too; a lookup
                // returns the first.
                value.entries.emplace_back(std::move(*key), std::move(*entry));
            }
            return value;
        }
        case CBOR_TYPE_FLOAT_CTRL:
            if (cbor_is_bool(item)) {
                value.type = Value::Type::Bool;
                value.flag = cbor_get_bool(item);
                return value;
            }
            // Returned as constructed, so this relies on a new Value being of type Null. Floats
            // and undefined share this CBOR type and are refused below.
            if (cbor_is_null(item)) return value;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

Value Value::integer(std::int64_t value)
{
    Value v;
    if (value >= 0) {
        v.type = Type::Unsigned;
        v.number = static_cast<std::uint64_t>(value);
    } else {
        v.type = Type::Negative;
        // Adding 1 before negating keeps the smallest int64 from overflowing: -7 gives 6, and the
        // minimum gives the int64 maximum.
        v.number = static_cast<std::uint64_t>(-(value + 1));
    }
    return v;
}

Value Value::byteString(std::vector<std::uint8_t> value)
{
    Value v;
    v.type = Type::Bytes;
    v.bytes = std::move(value);
    return v;
}

Value Value::textString(std::string value)
{
    Value v;
    v.type = Type::Text;
    v.text = std::move(value);
    return v;
}

Value Value::array(std::vector<Value> values)
{
    Value v;
    v.type = Type::Array;
    v.items = std::move(values);
    return v;
}

Value Value::map(std::vector<Entry> entries)
{
    Value v;
    v.type = Type::Map;
    v.entries = std::move(entries);
    return v;
}

Value Value::boolean(bool value)
{
    Value v;
    v.type = Type::Bool;
    v.flag = value;
    return v;
}

std::optional<std::int64_t> Value::asInteger() const
{
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Beyond this limit neither sign fits an int64. At the limit itself, a negative value gives
    // exactly the int64 minimum.
    if (number > kLargest) return std::nullopt;
    if (type == Type::Unsigned) return static_cast<std::int64_t>(number);
    if (type == Type::Negative) return -1 - static_cast<std::int64_t>(number);
    return std::nullopt;
}

const Value* Value::find(std::int64_t key) const
{
    if (type != Type::Map) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.asInteger() == key) return &v;
    return nullptr;
}

const Value* Value::find(std::string_view key) const
{
    if (type != Type::Map) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.type == Type::Text && k.text == key) return &v;
    return nullptr;
}

std::vector<std::uint8_t> encode(const Value& value)
{
    std::vector<std::uint8_t> out;
    write(out, value);
    return out;
}

// Accepts exactly one CBOR item that fills the whole buffer. For the bytes 01 02 libcbor reads one
// of two, so nothing is returned.
std::optional<Value> decode(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size == 0) return std::nullopt;
    cbor_load_result result{};
    cbor_item_t* item = cbor_load(data, size, &result);
    if (item == nullptr) return std::nullopt;
    std::optional<Value> value;
    if (result.error.code == CBOR_ERR_NONE && result.read == size) value = convert(item, 0);
    // Frees the whole libcbor tree, whether or not the conversion succeeded; value stays usable
    // because it holds copies.
    cbor_decref(&item);
    return value;
}

}  // namespace qvsim::detail::cbor
