// Translation of account names between their SAM-compatible form ("CORP\jdoe"), their user
// principal name and their distinguished name, through the system's name translation and the
// directory service's name cracking. Lookups give empty text when they fail.
#pragma once

#include <string>

namespace nc::domain {

// Races two lookups of the UPN, each on a module thread of its own: TranslateNameW and
// DsCrackNamesA. The first non-empty answer wins; empty text when both fail. There is no overall
// time limit: when both fail the call lasts as long as the slower one.
std::string TranslateSamToUpnCompatible(const std::string& samName);

// The SAM-compatible form of `upn` from TranslateNameW; empty text with a WARN line when the
// translation fails. Raises nc::Exception 8 only when memory runs out.
std::string TranslateUpnToSamCompatible(const std::string& upn);

// The distinguished name of an account from TranslateNameA, given its UPN (`isUpn`) or its
// SAM-compatible name; empty text with a DEBUG line when the translation fails.
std::string getNameFullyQualifiedDN(const std::string& name, bool isUpn);

// "    error: 0x<last error in lower-case hex> - <system text, its line break kept>".
std::string getLastErrorText();

}  // namespace nc::domain
