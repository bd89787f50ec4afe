/*
 * Converts JSON values to C++ types in two layers. jsonToInt and jsonToInt64 choose the conversion
 * by the value's JSON type and throw standard exceptions or the library's type error. The
 * attribute getters find the member first, settle absence with the default or a JsonException,
 * check the type, and in the integer case hand the value on to those two converters. Range checks
 * stand before the narrowing casts, so a number that does not fit raises an error.
 */
#include "storage/json_attributes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "runtime/concat.h"
#include "runtime/exceptions.h"

namespace nc {
namespace {

using json = nlohmann::json;

// Reads a decimal number the way std::stoi / std::stoll do, with the texts of their errors
// spelled out: `name` is "stoi" or "stoll".
template <typename Int>
Int parseDecimal(const std::string& text, const char* name)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an ERANGE left
    // by an earlier call would look like a failure of this one.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument(concat("invalid ", name, " argument"));
    // ERANGE covers texts beyond 64 bits. The comparisons matter for the 32-bit type: "3000000000"
    // fits a long long and is refused here.
    if (errno == ERANGE || value < std::numeric_limits<Int>::min() ||
        value > std::numeric_limits<Int>::max())
        throw std::out_of_range(concat(name, " argument out of range"));
    return static_cast<Int>(value);
}

// True when a JSON integer lies within Int's range. Other types are not judged here.
template <typename Int>
bool integerFits(const json& value)
{
    // Unsigned comes first because is_number_integer is true for unsigned values as well, and
    // reading 2^63 as signed would turn it negative and pass it for 64 bits.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        return number >= std::numeric_limits<Int>::min() &&
               number <= std::numeric_limits<Int>::max();
    }
    return true;
}

// Truncates toward zero; a value whose integral part is outside Int's range (or NaN) is refused,
// as converting it would be undefined.
template <typename Int>
Int truncateFloat(double value, const char* name)
{
    // Both bounds, -2^(n-1) and 2^(n-1), are exact in a double.
    constexpr double limit = -static_cast<double>(std::numeric_limits<Int>::min());
    // Truncating before the check lets 2147483647.9 pass as 2147483647 for 32 bits, while
    // 2147483648.0 is refused.
    const double whole = std::trunc(value);
    // Written as a negated "inside" test because comparisons with NaN are false, so NaN ends up
    // refused. The upper bound is exclusive since the 64-bit maximum, 2^63-1, has no exact double.
    if (!(whole >= -limit && whole < limit))
        throw std::out_of_range(concat(name, " argument out of range"));
    return static_cast<Int>(whole);
}

// Raises the JSON library's own exception, so callers that already catch its type errors catch
// this one too.
[[noreturn]] void throwNotANumber(const json& value)
{
    throw json::type_error::create(302, concat("type must be number, but is ", value.type_name()),
                                   &value);
}

template <typename Int>
Int jsonToInteger(const json& value, const char* name, bool acceptBoolean)
{
    switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        if (!integerFits<Int>(value))
            throw std::out_of_range(concat(name, " argument out of range"));
        // The range is proven above, so neither cast changes the number; each branch reads the
        // value in the signedness it is stored with.
        return value.is_number_unsigned() ? static_cast<Int>(value.get<std::uint64_t>())
                                          : static_cast<Int>(value.get<std::int64_t>());
    case json::value_t::string:
        return parseDecimal<Int>(value.get_ref<const std::string&>(), name);
    case json::value_t::number_float:
        return truncateFloat<Int>(value.get<double>(), name);
    case json::value_t::boolean:
        if (acceptBoolean) return value.get<bool>() ? 1 : 0;
        throwNotANumber(value);
    // Null, arrays and objects end here.
    default:
        throwNotANumber(value);
    }
}

// The attribute's value, or null when it is absent and optional.
const json* findAttribute(const json& object, const std::string& key, bool required)
{
    // find gives end() for a value that is not an object as well, so such a value reads as one
    // without the attribute.
    const auto found = object.find(key);
    // The pointer leads into `object` and is good only while that stays alive and unmodified.
    if (found != object.end()) return &*found;
    if (required) throw JsonException(key + " attribute must be present");
    return nullptr;
}

// An integer attribute: a JSON integer that fits Int, or a string for `convert`.
template <typename Int, typename Convert>
Int getIntegerAttribute(const json& object, const std::string& key, bool required, Int defaultValue,
                        Convert convert)
{
    const json* value = findAttribute(object, key, required);
    if (value == nullptr) return defaultValue;
    // Stricter than the converters: floating-point numbers and booleans stop here though jsonToInt
    // would take them. integerFits is true for a string, whose range is left to `convert`.
    if (!(value->is_number_integer() || value->is_string()) || !integerFits<Int>(*value))
        throw JsonException(key + " attribute must be an integer");
    return convert(*value);
}

}  // namespace

std::int32_t jsonToInt(const json& value)
{
    return jsonToInteger<std::int32_t>(value, "stoi", true);
}

std::int64_t jsonToInt64(const json& value)
{
    return jsonToInteger<std::int64_t>(value, "stoll", false);
}

bool getBoolAttribute(const json& object, const std::string& key, bool required, bool defaultValue)
{
    const json* value = findAttribute(object, key, required);
    if (value == nullptr) return defaultValue;
    if (!value->is_boolean()) throw JsonException(key + " attribute must be boolean");
    return value->get<bool>();
}

std::int32_t getIntAttribute(const json& object, const std::string& key, bool required,
                             std::int32_t defaultValue)
{
    return getIntegerAttribute(object, key, required, defaultValue, jsonToInt);
}

std::int64_t getInt64Attribute(const json& object, const std::string& key, bool required,
                               std::int64_t defaultValue)
{
    return getIntegerAttribute(object, key, required, defaultValue, jsonToInt64);
}

std::uint32_t getUInt32Attribute(const json& object, const std::string& key, bool required,
                                 std::uint32_t defaultValue)
{
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::string rangeMessage = concat(key, " attribute must be between 0 and ", kMax);
    // A JSON integer above the 64-bit signed range is still a number outside 0..kMax.
    const auto found = object.find(key);
    // Caught ahead of the 64-bit getter, which would refuse 2^63 and above with its "must be an
    // integer" text in place of the range text.
    if (found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() > kMax)
        throw JsonException(rangeMessage);
    // The default widens to 64 bits without loss, so it passes the check below unchanged.
    const std::int64_t value = getInt64Attribute(object, key, required, defaultValue);
    // One comparison covers both ends: -1 becomes 18446744073709551615 as unsigned and lies above
    // kMax. Numeric strings such as "-1" or "4294967296" are caught here too.
    if (static_cast<std::uint64_t>(value) > kMax) throw JsonException(rangeMessage);
    return static_cast<std::uint32_t>(value);
}

std::string getStringAttribute(const json& object, const std::string& key, bool required,
                               bool notEmpty, const std::string& defaultValue)
{
    const json* value = findAttribute(object, key, required);
    // The default is returned as given, even when it is empty and `notEmpty` is set.
    if (value == nullptr) return defaultValue;
    if (!value->is_string()) throw JsonException(key + " attribute must be a string");
    const auto& text = value->get_ref<const std::string&>();
    if (notEmpty && text.empty()) throw JsonException(key + " attribute must not be empty");
    return text;
}

std::vector<std::string> getStringArrayAttribute(const json& object, const std::string& key,
                                                 bool required, bool notEmptyArray)
{
    std::vector<std::string> texts;
    const json* value = findAttribute(object, key, required);
    // `notEmptyArray` applies to an array that is present; an absent optional one still gives an
    // empty list.
    if (value == nullptr) return texts;
    if (!value->is_array()) throw JsonException(key + " attribute must be an array of strings");
    texts.reserve(value->size());
    for (const json& element : *value) {
        if (!element.is_string())
            throw JsonException("All array " + key + " elements must be strings");
        texts.push_back(element.get<std::string>());
    }
    if (notEmptyArray && texts.empty())
        throw JsonException(key + " array must not be an empty array");
    return texts;
}

}  // namespace nc
