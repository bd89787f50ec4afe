// The reader of the configuration document: the JSON text that the installer stores under the
// key "configuration" of the configuration database.
#pragma once

#include <string>

#include "storage/configuration.h"

// Parses the document, upgrades an older version step by step to the current one and reads every
// key of the current format with its type, default, bounds and the rules between keys. The first
// failure ends the reading; there is no partial record.
//   nc::JsonException          a parse, type, bound or rule failure (code 1175)
//   nc::Exception, code 1024   a "conf_version" outside 0..12
//   std::invalid_argument,     a numeric string without a leading number, or one out of range,
//   std::out_of_range          for an integer attribute (passed on unconverted)
nc::Configuration jsonDeserializeConfiguration(const std::string& text);
