/*
 * Builds capability records: the shorter constructor delegates to the full one with zero usage and
 * an empty domain, so the token type rule is applied in one place.
 */
#include "user_records/capability/capability.h"

#include <utility>

namespace nc {

Capability::Capability(std::string id, std::string name, std::string type, std::string token_type,
                       std::int64_t counter)
    : Capability(std::move(id), std::move(name), std::move(type), std::move(token_type), counter, 0,
                 0, {})
{
}

Capability::Capability(std::string id, std::string name, std::string type, std::string token_type,
                       std::int64_t counter, std::int64_t used_times, std::int64_t last_time_used,
                       std::string last_domain_used)
    : id(std::move(id)),
      name(std::move(name)),
      type(std::move(type)),
      token_type(std::move(token_type)),
      counter(counter),
      used_times(used_times),
      last_time_used(last_time_used),
      last_domain_used(std::move(last_domain_used))
{
    // `this->` is needed because the parameters of the same names have been moved from. An "oath"
    // type with "hotp" stays as given.
    if (this->type == "oath" && this->token_type.empty()) this->token_type = "totp";
}

}  // namespace nc
