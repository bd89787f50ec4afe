// Shared pointers that hold one COM reference: the last share calls Release. Release is called
// only on a non-null pointer, and whatever it throws is swallowed.
#pragma once

#include <memory>

namespace kestrov {

struct ComReleaser {
    template <typename Interface>
    void operator()(Interface* object) const noexcept
    {
        if (object == nullptr) return;
        try {
            object->Release();
        } catch (...) {
            // A release that throws must not take its holder down.
        }
    }
};

// Takes over a reference the caller already owns (a new object's first count).
template <typename Interface>
std::shared_ptr<Interface> adoptComReference(Interface* object)
{
    return std::shared_ptr<Interface>(object, ComReleaser{});
}

// Adds a reference of its own (AddRef) for the share; null gives an empty share.
template <typename Interface>
std::shared_ptr<Interface> shareComReference(Interface* object)
{
    if (object == nullptr) return {};
    object->AddRef();
    return adoptComReference(object);
}

}  // namespace kestrov
