// Placeholder until the machine's domain facts are built: a computer that is not joined.
#include "loginflow/domain/domain_join.h"

namespace nc::domain {

DomainJoinType GetDomainJoinType() { return kNotJoined; }

}  // namespace nc::domain
