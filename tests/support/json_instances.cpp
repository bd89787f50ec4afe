// The one copy of the JSON instantiations that json_instances/nlohmann/json.hpp declares for the
// test programs.
#include <nlohmann/json.hpp>

QV_JSON_INSTANCES(template)
