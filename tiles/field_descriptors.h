// The process-wide field-descriptor tables: the 43 fields of every tile, which LogonUI reads
// through the provider's GetFieldDescriptorCount and GetFieldDescriptorAt, and the four fields of
// the fallback provider's crash tile, whose ids are its own. Both are constant from load on.
#pragma once

#include <string>

#include "platform/credentialprovider.h"
#include "tiles/field_ids.h"

namespace kestrov {

extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR FIELD_DESCRIPTORS[FIELD_COUNT];

inline constexpr DWORD CRASH_FIELD_COUNT = 4;
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR CRASH_FIELD_DESCRIPTORS[CRASH_FIELD_COUNT];

// The label LogonUI shows for field `index` of FIELD_DESCRIPTORS: the localized message for the
// edit fields 8 (101), 12 (102), 17 (105), 18 (103) and 19 (104), the table's label for the
// others. The index must be below FIELD_COUNT and its label not null.
std::u16string getFieldLabel(DWORD index);

// A copy of `source` for LogonUI in COM task memory, with `label` (null stays null) duplicated by
// SHStrDupW in place of the source's label; LogonUI frees both with CoTaskMemFree. `out` is not
// null: the callers refuse a null one before they do any work. A failed allocation gives
// E_OUTOFMEMORY and a failed label copy its HRESULT, each with *out null and nothing left
// allocated.
HRESULT copyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& source, LPCWSTR label,
                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);

}  // namespace kestrov
