// The data store's domain_info table as the cache behind the flat <-> DNS domain-name translation
// (directory/domain/domain_join.h), which cannot depend on the data store itself.
#pragma once

namespace nc {

// Registers the table for every later translation, replacing any cache registered before. Each
// lookup and store opens a data store of its own; a failing one is handled by the translation
// (a lookup falls back to the domain controller locator, a failed store is logged). The module
// calls it once while its process environment is built, before any user's domain is resolved.
void registerDomainInfoCache();

}  // namespace nc
