// Stands in front of the system's <nlohmann/json.hpp> for the test programs: qv_add_test puts
// this folder first on their include path. It includes the real header, then declares the JSON
// value type, its serializer and its parser as instantiated elsewhere (json_instances.cpp, in the
// library qvtestjson that every test program links). Without it every test source that uses JSON
// compiles and instruments its own copy of them, about a third of such a source's compile time
// under the sanitizers; the code that runs is the same.
#pragma once

#include_next <nlohmann/json.hpp>

#include <string>

// The specializations, for `extern template` here and `template` in json_instances.cpp. A member
// template of these (get<T>(), parse(InputType)) is still instantiated where it is used.
#define QV_JSON_INSTANCES(instantiation)                                                        \
  instantiation class nlohmann::basic_json<>;                                                   \
  instantiation class nlohmann::detail::serializer<nlohmann::json>;                             \
  instantiation class nlohmann::detail::iter_impl<const nlohmann::json>;                        \
  instantiation class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                    \
  instantiation class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;           \
  instantiation class nlohmann::detail::lexer<nlohmann::json,                                   \
      nlohmann::detail::iterator_input_adapter<const char*>>;                                   \
  instantiation class nlohmann::detail::parser<nlohmann::json,                                  \
      nlohmann::detail::iterator_input_adapter<const char*>>;                                   \
  instantiation class nlohmann::detail::lexer<nlohmann::json,                                   \
      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                   \
  instantiation class nlohmann::detail::parser<nlohmann::json,                                  \
      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

QV_JSON_INSTANCES(extern template)
