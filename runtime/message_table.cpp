#include "runtime/message_table.h"
#include "runtime/sysinfo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "runtime/en_us_messages.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/messages.h"

namespace nc::i18n {

namespace {

// Longest formatted text in bytes (a 256-byte buffer with its terminating NUL).
constexpr std::size_t MAX_MESSAGE_BYTES = 255;

std::atomic<MessageTableSource> registeredSource{nullptr};

// The system's default locale name (such as "en-US"), for a caller that names no language. The
// runtime has no system information routines yet, so it is empty, which falls back to English
// like any refused name.
std::string defaultLocaleName() { return sysinfo::GetLocaleName(); }

// Appends at most what still fits under the size limit.
void appendCut(std::string& out, const char* text, std::size_t length)
{
    out.append(text, std::min(length, MAX_MESSAGE_BYTES - out.size()));
}

// Fills the "%s" placeholders of `text` in order ("%%" is a percent sign, any other '%' stays as
// it is) and stops at the size limit.
std::string substitute(const char* text, std::initializer_list<const char*> arguments)
{
    std::string out;
    const char* const* nextArgument = arguments.begin();
    const char* at = text;
    while (*at != '\0' && out.size() < MAX_MESSAGE_BYTES) {
        const char* percent = std::strchr(at, '%');
        if (percent == nullptr) {
            appendCut(out, at, std::strlen(at));
            break;
        }
        appendCut(out, at, static_cast<std::size_t>(percent - at));
        if (percent[1] == 's') {
            if (nextArgument != arguments.end()) {
                const char* argument = *nextArgument++;
                if (argument != nullptr) appendCut(out, argument, std::strlen(argument));
            }
            at = percent + 2;
        } else if (percent[1] == '%') {
            appendCut(out, "%", 1);
            at = percent + 2;
        } else {
            appendCut(out, "%", 1);
            at = percent + 1;
        }
    }
    return out;
}

std::string format(const MessageTable& table, std::int32_t id,
                   std::initializer_list<const char*> arguments)
{
    const auto entry = table.find(id);
    if (entry == table.end()) throw std::out_of_range("invalid map<K, T> key");
    return substitute(entry->second, arguments);
}

const MessageTable& currentTable()
{
    const MessageTableSource source = registeredSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : getMessageTable("en_US");
}

}  // namespace

std::string formatMessage(const MessageTable& table, std::int32_t id)
{
    return format(table, id, {});
}

std::string formatMessage(const MessageTable& table, std::int32_t id, const char* argument)
{
    return format(table, id, {argument});
}

std::string formatMessage(const MessageTable& table, std::int32_t id, const char* argument1,
                          const char* argument2)
{
    return format(table, id, {argument1, argument2});
}

std::string getMessage(std::int32_t id) { return formatMessage(currentTable(), id); }

std::string getMessage(std::int32_t id, const char* argument)
{
    return formatMessage(currentTable(), id, argument);
}

std::string getMessage(std::int32_t id, const char* argument1, const char* argument2)
{
    return formatMessage(currentTable(), id, argument1, argument2);
}

void setMessageTableSource(MessageTableSource source) noexcept
{
    registeredSource.store(source, std::memory_order_release);
}

const MessageTable& getMessageTable(const std::string& language)
{
    static const MessageTable table =
        buildMessageTable(language.empty() ? defaultLocaleName() : language);
    return table;
}

MessageTable buildMessageTable(const std::string& language)
{
    try {
        MessageTable table = loadLanguageTable("en_US");
        for (const auto& [id, text] : loadLanguageWithFallback(language)) table[id] = text;
        return table;
    } catch (...) {
        // Nothing of the requested language: English alone, with one more try.
    }
    try {
        return loadLanguageTable("en_US");
    } catch (...) {
        return loadLanguageTable("en_US");
    }
}

MessageTable loadLanguageWithFallback(const std::string& language)
{
    std::string name = language;
    for (;;) {
        try {
            return loadLanguageTable(name);
        } catch (...) {
            if (name.size() < 3) throw;
        }
        name.resize(name.size() >= 6 ? 5 : 2);
    }
}

MessageTable loadLanguageTable(const std::string& language)
{
    if (language == "en_US") return enUsLanguageTable();
    throw Exception(err::GENERIC_ERROR, "Invalid language code",
                    "Invalid '" + language + "' language code. Not suported");
}

}  // namespace nc::i18n
