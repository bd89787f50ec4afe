/*
 * Prepares a Kerberos password change and flattens it for submission.
 * KerbChangePasswordRequestInit only points the request at the caller's texts;
 * KerbChangePasswordRequestPack then copies them behind the header in one block, walking the same
 * string table once to measure and once to write.
 */
#include "identity/security/change_password_request.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "identity/security/packed_block.h"

namespace kestrov::security {

namespace {

constexpr std::size_t kHeaderSize = sizeof(KERB_CHANGEPASSWORD_REQUEST);

// The request's strings in the order the block holds them, with their records' offsets.
struct StringField {
    std::size_t record;
    const UNICODE_STRING KERB_CHANGEPASSWORD_REQUEST::*member;
};
// The order here fixes the order of the texts in the block.
constexpr StringField kStrings[] = {
    {offsetof(KERB_CHANGEPASSWORD_REQUEST, DomainName), &KERB_CHANGEPASSWORD_REQUEST::DomainName},
    {offsetof(KERB_CHANGEPASSWORD_REQUEST, AccountName), &KERB_CHANGEPASSWORD_REQUEST::AccountName},
    {offsetof(KERB_CHANGEPASSWORD_REQUEST, OldPassword), &KERB_CHANGEPASSWORD_REQUEST::OldPassword},
    {offsetof(KERB_CHANGEPASSWORD_REQUEST, NewPassword), &KERB_CHANGEPASSWORD_REQUEST::NewPassword},
};

}  // namespace

HRESULT KerbChangePasswordRequestInit(PCWSTR domain, PCWSTR accountName, PCWSTR oldPassword,
                                      PCWSTR newPassword, KERB_CHANGEPASSWORD_REQUEST* request)
{
    if (domain == nullptr || accountName == nullptr || oldPassword == nullptr ||
        newPassword == nullptr || request == nullptr)
        return E_INVALIDARG;
    // The lengths are 16-bit byte counts: 32766 characters make 65532 bytes and 65534 with the
    // terminator, while one more character would need 65536. Checking before the first write keeps
    // a refused request untouched.
    for (const PCWSTR text : {domain, accountName, oldPassword, newPassword})
        if (packing::charsBeforeNul(text) > packing::kLongestCountedText) return E_INVALIDARG;

    std::memset(request, 0, sizeof *request);
    request->MessageType = KerbChangePasswordMessage;
    RtlInitUnicodeString(&request->DomainName, domain);
    RtlInitUnicodeString(&request->AccountName, accountName);
    RtlInitUnicodeString(&request->OldPassword, oldPassword);
    RtlInitUnicodeString(&request->NewPassword, newPassword);
    request->Impersonating = FALSE;
    return S_OK;
}

HRESULT KerbChangePasswordRequestPack(const KERB_CHANGEPASSWORD_REQUEST& request, BYTE** block,
                                      ULONG* size)
{
    if (block == nullptr || size == nullptr) return E_INVALIDARG;

    // String lengths of 6, 8, 40 and 20 bytes after the 80-byte header give 154 in total, with the
    // texts at 80, 86, 94 and 134.
    std::size_t total = kHeaderSize;
    for (const StringField& field : kStrings) {
        const UNICODE_STRING& text = request.*field.member;
        // A null buffer is accepted for an empty string, which adds nothing to the total.
        if (text.Length != 0 && text.Buffer == nullptr) return E_INVALIDARG;
        total += text.Length;
    }

    packing::PackedBlock packed(total);
    if (!packed) return E_OUTOFMEMORY;
    packed.put<ULONG>(offsetof(KERB_CHANGEPASSWORD_REQUEST, MessageType), request.MessageType);
    packed.put<BOOLEAN>(offsetof(KERB_CHANGEPASSWORD_REQUEST, Impersonating), request.Impersonating);
    // `at` is the next free byte; each call returns where the following text goes.
    std::size_t at = kHeaderSize;
    for (const StringField& field : kStrings)
        at = packed.putCountedString(field.record, at, request.*field.member);

    *size = static_cast<ULONG>(packed.size());
    *block = packed.release();
    return S_OK;
}

}  // namespace kestrov::security
