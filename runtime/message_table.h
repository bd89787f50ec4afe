// The message table behind nc::i18n::getMessage: ids to printf-style UTF-8 texts, built once per
// process for a language, and the formatting of one entry.
//
// Only the United States English table ("en_US") exists; any other language name falls back to
// it, with one DEBUG exception line for every refused form of the name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nc::i18n {

// Message id -> text. The texts are constants of the program; the map only points at them.
using MessageTable = std::map<std::int32_t, const char*>;

// The entry `id` of `table` with its "%s" placeholders filled in order by the arguments; "%%"
// gives "%". A placeholder without an argument (or with a null one) is filled with nothing. The
// result is cut after its 255th byte, which may split a UTF-8 sequence. An id the table does not
// hold raises std::out_of_range with the text "invalid map<K, T> key".
std::string formatMessage(const MessageTable& table, std::int32_t id);
std::string formatMessage(const MessageTable& table, std::int32_t id, const char* argument);
std::string formatMessage(const MessageTable& table, std::int32_t id, const char* argument1,
                          const char* argument2);

// The process-wide table, built by the first call for its language (an empty name means the
// system's default locale) and kept until the process ends. Later calls get the same table
// whatever language they name.
const MessageTable& getMessageTable(const std::string& language);

// A new table: the English texts with those of `language` (or of a shorter form of its name)
// put over them. Falls back to the English table alone when the language cannot be loaded.
MessageTable buildMessageTable(const std::string& language);

// The table of `language`; when that name is refused and has 3 characters or more, the table of
// its first 5 characters (names of 6 or more) or first 2 characters (names of 3 to 5), and so on.
// Raises the exception of the last refused name.
MessageTable loadLanguageWithFallback(const std::string& language);

// A copy of the table of exactly `language`. Only "en_US" is known; any other name raises
// nc::Exception 1024 "Invalid language code: Invalid '<name>' language code. Not suported".
MessageTable loadLanguageTable(const std::string& language);

// Where getMessage takes its table from. The process environment registers a function that
// returns the environment's table (building the environment on first use). With none registered,
// or after registering null, getMessage uses getMessageTable("en_US"). Registration is
// thread-safe; the function must return a table that lives until the process ends.
using MessageTableSource = const MessageTable& (*)();
void setMessageTableSource(MessageTableSource source) noexcept;

}  // namespace nc::i18n
