/*
 * Checks how JSON values become typed settings, at two levels: the bare conversions jsonToInt and
 * jsonToInt64, which report failures as standard or JSON library errors, and the attribute
 * getters, which look up a key, apply the required or optional rule and report a bad value by the
 * key's name. Most cases are rows of a table holding a JSON text and the expected result. Small
 * adapters turn both a result and an exception into text, so one comparison covers success and
 * failure alike.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "storage/json_attributes.h"
#include "tests/storage/configuration_test_support.h"

namespace {

using qvtest::json;
using qvtest::jsonValidationError;
using namespace nc::attr;

// The result of a conversion as text: the number, or the kind and text of the error.
template <typename Convert>
std::string conversionOf(Convert convert, const json& value)
{
    // The prefix keeps the kinds of error apart even where messages are alike. The JSON library
    // has an out_of_range class of its own that is unrelated to std::out_of_range; it is not
    // caught here and would fail the test.
    try {
        return std::to_string(convert(value));
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const json::type_error& e) {
        return std::string("type_error: ") + e.what();
    }
}

struct ConversionCase {
    // A JSON string needs its own quotes inside the C++ literal: "42" is a number, while
    // "\"12abc\"" is the string 12abc.
    const char* document;  // the JSON text of the value
    const char* expected;
};

// The beginning of the JSON library's own message; the tests append the name of the actual type,
// such as "null".
constexpr const char* kNotANumber =
    "type_error: [json.exception.type_error.302] type must be number, but is ";

TEST(JsonToInt, ConvertsWithinThe32BitRangeAndRefusesTheRest)
{
    // These strings must outlive the table, which keeps only pointers from c_str().
    const std::string nullError = std::string(kNotANumber) + "null";
    const std::string arrayError = std::string(kNotANumber) + "array";
    // Integers are checked before narrowing: 4294967298 is 2^32 + 2 and would become 2 if cut to
    // 32 bits. Strings follow stoi: leading spaces and a sign are accepted, and reading stops at
    // the first non-digit. Fractions are cut toward zero before the range counts, so -2147483648.9
    // still fits as -2147483648, while 2147483648.0 does not. Booleans count as 1 and 0.
    const ConversionCase cases[] = {
        {"42", "42"},
        {"-7", "-7"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"2147483648", "out_of_range: stoi argument out of range"},
        {"4294967298", "out_of_range: stoi argument out of range"},
        {"-2147483649", "out_of_range: stoi argument out of range"},
        {"\"12abc\"", "12"},
        {"\" \\t-5\"", "-5"},
        {"\"+3\"", "3"},
        {"\"abc\"", "invalid_argument: invalid stoi argument"},
        {"\"\"", "invalid_argument: invalid stoi argument"},
        {"\"- 5\"", "invalid_argument: invalid stoi argument"},
        {"\"2147483648\"", "out_of_range: stoi argument out of range"},
        {"\"99999999999999999999\"", "out_of_range: stoi argument out of range"},
        {"3.9", "3"},
        {"-3.9", "-3"},
        {"-2147483648.9", "-2147483648"},
        {"2147483648.0", "out_of_range: stoi argument out of range"},
        {"1e300", "out_of_range: stoi argument out of range"},
        {"true", "1"},
        {"false", "0"},
        {"null", nullError.c_str()},
        {"[1]", arrayError.c_str()},
    };
    for (const ConversionCase& c : cases)
        EXPECT_EQ(conversionOf(nc::jsonToInt, json::parse(c.document)), c.expected) << c.document;
}

TEST(JsonToInt64, ConvertsWithinThe64BitRangeAndRefusesBooleans)
{
    const std::string booleanError = std::string(kNotANumber) + "boolean";
    const std::string objectError = std::string(kNotANumber) + "object";
    // The JSON parser keeps 9223372036854775808 (2^63) as an unsigned value, so it must be refused
    // before it is turned into a signed one. As doubles, -2^63 is exact and fits, but 2^63 is one
    // too many; the largest int64 itself rounds up to 2^63 as a double, so a limit check must
    // exclude that value. Unlike jsonToInt, this conversion refuses booleans.
    const ConversionCase cases[] = {
        {"4294967298", "4294967298"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "out_of_range: stoll argument out of range"},
        {"18446744073709551615", "out_of_range: stoll argument out of range"},
        {"\"120\"", "120"},
        {"\"-5 minutes\"", "-5"},
        {"\"abc\"", "invalid_argument: invalid stoll argument"},
        {"\"9223372036854775808\"", "out_of_range: stoll argument out of range"},
        {"2.5", "2"},
        {"-9223372036854775808.0", "-9223372036854775808"},
        {"9223372036854775808.0", "out_of_range: stoll argument out of range"},
        {"true", booleanError.c_str()},
        {"{}", objectError.c_str()},
    };
    for (const ConversionCase& c : cases)
        EXPECT_EQ(conversionOf(nc::jsonToInt64, json::parse(c.document)), c.expected) << c.document;
}

// Every getter, reading "k" as a required attribute.
const std::pair<const char*, std::function<void(const json&)>> kRequiredGetters[] = {
    {"bool", [](const json& o) { nc::getBoolAttribute(o, "k", kRequired, false); }},
    {"int", [](const json& o) { nc::getIntAttribute(o, "k", kRequired, 0); }},
    {"int64", [](const json& o) { nc::getInt64Attribute(o, "k", kRequired, 0); }},
    {"uint32", [](const json& o) { nc::getUInt32Attribute(o, "k", kRequired, 0); }},
    {"string", [](const json& o) { nc::getStringAttribute(o, "k", kRequired, kMayBeEmpty, {}); }},
    {"array", [](const json& o) { nc::getStringArrayAttribute(o, "k", kRequired, kMayBeEmpty); }},
};

TEST(AttributeGetters, AnAbsentRequiredKeyIsNamed)
{
    const json object = {{"K", 1}, {"other", 2}};  // lookup is exact: "K" is not "k"
    // Each getter is also given a default or a may-be-empty flag, and neither may hide that a
    // required key is absent.
    for (const auto& [name, getter] : kRequiredGetters) {
        const auto& get = getter;  // a reference, not a binding: clang 14 cannot capture those
        EXPECT_EQ(jsonValidationError([&] { get(object); }),
                  "JSON Validation: k attribute must be present")
            << name;
    }
}

TEST(AttributeGetters, AnAbsentOptionalKeyGivesTheDefault)
{
    const json object = json::object();
    EXPECT_TRUE(nc::getBoolAttribute(object, "k", kOptional, true));
    EXPECT_EQ(nc::getIntAttribute(object, "k", kOptional, 30), 30);
    EXPECT_EQ(nc::getInt64Attribute(object, "k", kOptional, -4), -4);
    EXPECT_EQ(nc::getUInt32Attribute(object, "k", kOptional, 7), 7u);
    EXPECT_EQ(nc::getStringAttribute(object, "k", kOptional, kNotEmpty, "en_US"), "en_US");
    // kNotEmpty applies to a value that is present. For an absent optional key the result is an
    // empty array, without an error.
    EXPECT_TRUE(nc::getStringArrayAttribute(object, "k", kOptional, kNotEmpty).empty());
}

// Reads {"k": value} with `get` and gives the result as text, or the message of the
// nc::JsonException.
template <typename Get>
std::string attributeOf(Get get, const char* value)
{
    // The JSON library reads a braced list of pairs that start with a string as an object, so this
    // is {"k": value} and not an array.
    const json object = {{"k", json::parse(value)}};
    std::string result;
    const std::string error = jsonValidationError([&] { result = get(object); });
    // jsonValidationError gives this fixed text when nothing was thrown. Only then was result
    // assigned; otherwise the message is what the case compares.
    return error == "(no nc::JsonException)" ? result : error;
}

std::string readInt(const json& o)
{
    return std::to_string(nc::getIntAttribute(o, "k", kRequired, 0));
}
std::string readInt64(const json& o)
{
    return std::to_string(nc::getInt64Attribute(o, "k", kRequired, 0));
}
std::string readUInt32(const json& o)
{
    return std::to_string(nc::getUInt32Attribute(o, "k", kRequired, 0));
}

// Integers that do not fit are refused with the getter's message, never wrapped; the unsigned
// 32-bit getter has a range message of its own.
TEST(AttributeGetters, IntegerGetters)
{
    struct Case {
        // A function pointer lets one table hold cases for all three integer getters.
        std::string (*get)(const json&);
        const char* value;  // JSON text of "k"
        const char* expected;
    };
    const char* const notInteger = "JSON Validation: k attribute must be an integer";
    const char* const range = "JSON Validation: k attribute must be between 0 and 4294967295";
    // The getters are stricter than the bare conversions: 30.5 and true are refused here, although
    // jsonToInt gives 30 and 1 for such values. Text still goes through parsing, so "2abc" gives
    // 2. For the unsigned getter the type is checked before the range, so true is "not an
    // integer". 18446744073709551615 has all 64 bits set and would pass as 4294967295 if only the
    // low 32 bits were kept.
    const Case cases[] = {
        {readInt, "2", "2"},
        {readInt, "\"2abc\"", "2"},
        {readInt, "30.5", notInteger},
        {readInt, "true", notInteger},
        {readInt, "null", notInteger},
        {readInt, "[]", notInteger},
        {readInt, "{}", notInteger},
        {readInt, "4294967299", notInteger},  // would be 3 if wrapped
        {readInt, "2147483648", notInteger},
        {readInt, "-2147483649", notInteger},
        {readInt64, "4294967299", "4294967299"},
        {readInt64, "9223372036854775808", notInteger},
        {readInt64, "1.0", notInteger},
        {readUInt32, "0", "0"},
        {readUInt32, "4294967295", "4294967295"},
        {readUInt32, "\"60\"", "60"},
        {readUInt32, "-1", range},
        {readUInt32, "\"-1\"", range},
        {readUInt32, "4294967296", range},
        {readUInt32, "9223372036854775807", range},
        {readUInt32, "18446744073709551615", range},
        {readUInt32, "true", notInteger},
    };
    for (const Case& c : cases) EXPECT_EQ(attributeOf(c.get, c.value), c.expected) << c.value;
}

TEST(AttributeGetters, NumericTextsOutsideTheRangeEscapeAsStandardErrors)
{
    // As a JSON number this value is refused with the getter's own message; as text it leaves the
    // getter as the standard error of the conversion. Callers thus meet two kinds of exception for
    // bad integers.
    const json tooBig = {{"k", "2147483648"}};
    EXPECT_THROW(nc::getIntAttribute(tooBig, "k", kRequired, 0), std::out_of_range);
    const json noDigit = {{"k", "abc"}};
    EXPECT_THROW(nc::getInt64Attribute(noDigit, "k", kRequired, 0), std::invalid_argument);
}

TEST(AttributeGetters, BooleansAndStrings)
{
    const auto getBool = [](const json& o) {
        return std::string(nc::getBoolAttribute(o, "k", kRequired, false) ? "true" : "false");
    };
    const auto getNonEmpty = [](const json& o) {
        return nc::getStringAttribute(o, "k", kRequired, kNotEmpty, {});
    };
    const auto getAny = [](const json& o) {
        // The default "x" differs from every expected result, so the cases below show that a
        // present empty string is returned as it is and not replaced by the default.
        return nc::getStringAttribute(o, "k", kRequired, kMayBeEmpty, "x");
    };
    EXPECT_EQ(attributeOf(getBool, "true"), "true");
    // Neither 1 nor the text "true" is taken for a boolean; only the JSON literals are.
    EXPECT_EQ(attributeOf(getBool, "1"), "JSON Validation: k attribute must be boolean");
    EXPECT_EQ(attributeOf(getBool, "\"true\""), "JSON Validation: k attribute must be boolean");
    EXPECT_EQ(attributeOf(getNonEmpty, "\"a b\""), "a b");
    EXPECT_EQ(attributeOf(getNonEmpty, "\"\""), "JSON Validation: k attribute must not be empty");
    EXPECT_EQ(attributeOf(getAny, "\"\""), "");
    EXPECT_EQ(attributeOf(getAny, "5"), "JSON Validation: k attribute must be a string");
    // A present null is a value of the wrong type, not an absent key.
    EXPECT_EQ(attributeOf(getAny, "null"), "JSON Validation: k attribute must be a string");
}

TEST(AttributeGetters, StringArrays)
{
    // Gives a reader for either emptiness rule. The brackets keep empty elements and their number
    // visible: three elements with two empty ones give "[][b][]", while an empty array gives "".
    const auto joined = [](bool notEmptyArray) {
        return [notEmptyArray](const json& o) {
            std::string text;
            for (const std::string& s :
                 nc::getStringArrayAttribute(o, "k", kRequired, notEmptyArray))
                text += "[" + s + "]";
            return text;
        };
    };
    // The rule is about the array, not its elements: empty strings inside it are accepted.
    EXPECT_EQ(attributeOf(joined(kNotEmpty), R"(["", "b", ""])"), "[][b][]");
    EXPECT_EQ(attributeOf(joined(kMayBeEmpty), "[]"), "");
    EXPECT_EQ(attributeOf(joined(kNotEmpty), "[]"),
              "JSON Validation: k array must not be an empty array");
    EXPECT_EQ(attributeOf(joined(kMayBeEmpty), R"("a")"),
              "JSON Validation: k attribute must be an array of strings");
    // An object can be iterated like an array and would yield "b", so the container's type has to
    // be checked before its elements.
    EXPECT_EQ(attributeOf(joined(kMayBeEmpty), R"({"a": "b"})"),
              "JSON Validation: k attribute must be an array of strings");
    // One wrong element refuses the whole array; the valid "a" before it is not returned.
    EXPECT_EQ(attributeOf(joined(kMayBeEmpty), R"(["a", 1])"),
              "JSON Validation: All array k elements must be strings");
}

}  // namespace
