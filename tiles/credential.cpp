#include "tiles/credential.h"

#include <string>

#include "identity/windows/utilities.h"
#include "tiles/field_descriptors.h"

namespace kestrov {

DWORD Credential::getFieldDescriptorCount() noexcept { return FIELD_COUNT; }

HRESULT Credential::getFieldDescriptor(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out)
{
    nc::logging::xtrace("kestrov::Credential::getFieldDescriptor", "(", "index=", index, ")");
    if (index >= FIELD_COUNT || out == nullptr) return E_INVALIDARG;

    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR descriptor = FIELD_DESCRIPTORS[index];
    if (index == toIndex(FieldId::Otp) && util::IsLowerThanWindows8())
        descriptor.cpft = CPFT_EDIT_TEXT;
    if (descriptor.pszLabel == nullptr) return copyFieldDescriptor(descriptor, nullptr, out);
    const std::u16string label = getFieldLabel(index);
    return copyFieldDescriptor(descriptor, label.c_str(), out);
}

}  // namespace kestrov
