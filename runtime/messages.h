// Localized user-interface texts by message id: the text of the process's message table with its
// "%s" placeholders filled, in order, by the C-text arguments, cut to at most 255 bytes.
//
//     nc::i18n::getMessage(68)                   // "The login attempt timed out."
//     nc::i18n::getMessage(122, "3", "phone")    // "Tap '3' character on your phone"
//
// An id the table does not hold raises std::out_of_range ("invalid map<K, T> key"). A placeholder
// without an argument is left empty. The table and its builders are in message_table.h.
#pragma once

#include <cstdint>
#include <string>

namespace nc::i18n {

std::string getMessage(std::int32_t id);
std::string getMessage(std::int32_t id, const char* argument);
std::string getMessage(std::int32_t id, const char* argument1, const char* argument2);

}  // namespace nc::i18n
