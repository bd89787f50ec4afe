// The presentation table of the second-factor methods.
#include "mfa/capability_ui_item.h"

#include "loginflow/capability_types.h"
#include "runtime/exceptions.h"
#include "runtime/messages.h"
#include "runtime/text_conversion.h"

namespace kestrov {
namespace {

// Message ids of the three texts of one kind of method; 0 for "no text". The placeholder of the
// method text and the label takes the token type, that of the status text the masked name.
struct Presentation {
    int method;
    int label;
    int status;
};

std::string text(int messageId, const std::string& argument)
{
    if (messageId == 0) return {};
    return nc::i18n::getMessage(messageId, argument.c_str());
}

Presentation presentationOf(const nc::Capability& capability)
{
    const std::string& type = capability.type;
    if (type.empty()) throw nc::NotFound("Empty capability");
    if (type == "call") return {4, 19, 56};
    if (type == "sms") return {10, 24, 54};
    if (type == "email") return {5, 20, 54};
    if (type == "oath") return capability.token_type == "hotp" ? Presentation{9, 23, 0}
                                                                : Presentation{8, 22, 0};
    if (type == "help_desk") return {11, 25, 55};
    if (type == "kbq") return {6, 0, 0};
    if (type == "yubikey") return {15, 29, 0};
    if (type == "pin") return {7, 0, 0};
    if (type == "push") return {12, 26, 54};
    if (type == "push_accept" || type == "push_accept_symbol") return {14, 28, 0};
    if (type == "push_accept_biometric") return {13, 27, 0};
    if (type == "fido2") return {18, 0, 0};
    if (type == "push_accept_link")
        return capability.token_type == "email_link" ? Presentation{16, 30, 0}
                                                     : Presentation{17, 31, 0};
    throw nc::NotFound("Error with " + type);
}

}  // namespace

CapabilityUIItem capabilityToUIItem(const nc::Capability& capability)
{
    const Presentation presentation = presentationOf(capability);
    CapabilityUIItem item;
    item.methodText = text(presentation.method, capability.token_type);
    item.deviceLabel = text(presentation.label, capability.token_type);
    if (presentation.status != 0)
        item.statusText =
            nc::utf8ToWide(text(presentation.status, nc::GetCapabilityMaskedName(capability)));
    return item;
}

}  // namespace kestrov
