#include "identity/user/user.h"

namespace nc {

User::User() : domain(std::string(), std::string()) {}

User::~User() = default;

std::string User::GetQualifiedName() const
{
    const std::string& flatName = domain.flatName();
    if (flatName.empty() || name.empty()) return name;
    return flatName + "\\" + name;
}

}  // namespace nc
