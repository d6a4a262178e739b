// tolvar.core.config: how the shared Zenoh session is configured.
//
// Names: ZenohConfig.
//
// @dataclass ZenohConfig(config_file=None, extra_config=<new dict>)
//   A real dataclass: generated constructor, repr and field-wise equality;
//   mutable and unhashable.
//
//   field          written by     meaning
//   config_file    the user       pathlib.Path of a JSON (.json, .json5) or YAML file, or None
//   extra_config   the user       settings laid over the file's top-level keys
//
//   to_zenoh_config()
//       A new dict: the file's content (when config_file is set and exists)
//       with extra_config laid over its top-level keys. Raises ImportError
//       "PyYAML required for YAML config files" for a YAML file without
//       PyYAML; what open(), json.load and yaml.safe_load raise; AttributeError
//       when the file holds no mapping.
//   from_file(config_file, **extra_config)     classmethod
//       cls(config_file, extra_config): the file with the keywords laid over it.
//   default_peer()                             classmethod
//       Peer mode, multicast scouting on.
//   default_client(router_endpoint="tcp/localhost:7447")   classmethod
//       Client mode connected to router_endpoint, multicast scouting off.
#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.config: the ZenohConfig record.
void define_config(nb::module_ &m);

// The ZenohConfig class (valid once tolvar.core.config is loaded).
nb::handle zenoh_config_class() noexcept;

}  // namespace tolvar::core
