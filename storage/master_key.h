// The master key of the local databases: the SHA-256 digest, as 64 lower-case hexadecimal
// characters, of the key component (storage/key_component.h), the computer's SID text and the
// machine GUID, joined without separators. It binds the files to the computer, is derived anew
// at every database open and is never stored or logged.
//
// The routines keep no state and may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>

namespace nc {

// The key; raises nc::WrappedException made from the failure code and the text "Unable to
// calculate or get the master key".
std::string getMasterKey();

// The routines below return 0 or a program error code (1046 for a null output) and write their
// result through the output, which is cleared first. An exception they catch never becomes 0: one
// that carries code 0 gives 574, as an exception of another kind does.

// The digest of the key component and the machine identity.
std::int32_t calculateMasterKey(std::string* key);
// The computer's SID text followed by the MachineGuid value under
// "SOFTWARE\Microsoft\Cryptography". A failure of the SID gives 4096 + its code; a missing
// registry key or value, or a value that is not REG_SZ (4109), the code of the registry reader's
// exception.
std::int32_t getMachineIdentity(std::string* identity);
// The computer's SID text, by name lookup or else from the LSA's account domain. A lookup
// failure is logged at DEBUG and the LSA is asked; when that fails too, the failure is logged at
// ERROR and its code returned (574 for an exception that is not an nc::Exception).
std::int32_t getComputerSid(std::string* sid);

// The two routes; each raises nc::win::WinException.
std::string getComputerSidByLookup();
std::string getComputerSidByLsa();

}  // namespace nc
