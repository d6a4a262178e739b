/*
 * Builds the ZenohConfig record class when the module loads and gives its methods their C++
 * bodies. define_config puts the methods and class methods into a namespace, hands it to
 * make_record with the two fields, and stores the class in g_class so zenoh_config_class can
 * return it to other C++ code. to_zenoh_config starts from an empty dict, replaces it with the
 * parsed file when config_file is set and exists, then lays extra_config over the top-level keys.
 * The class methods only build an extra_config dict and call cls with it.
 */
#include "core/config.hpp"

#include "core/env_vars.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/guard.hpp"
#include "support/record.hpp"

namespace tolvar::core {
namespace {

// Holds the ZenohConfig class for the life of the process; define_config sets it and
// zenoh_config_class reads it.
support::ProcessLifetimeRef g_class;

// Reads the whole file: JSON for ".json"/".json5" (plain JSON: JSON5's
// extensions are refused), YAML's safe loader for anything else.
nb::object read_config_file(nb::handle path) {
    nb::object builtins = nb::module_::import_("builtins");
    nb::object suffix = path.attr("suffix");
    // Only the suffix picks the parser, so a file named settings.json5 goes to json.load and any
    // JSON5-only syntax in it fails there.
    bool is_json = suffix.equal(nb::str(".json")) || suffix.equal(nb::str(".json5"));
    nb::object loader;
    if (is_json) {
        loader = nb::module_::import_("json").attr("load");
    } else {
        nb::object yaml;
        try {
            yaml = nb::module_::import_("yaml");
        } catch (nb::python_error &e) {
            // Only an ImportError becomes the PyYAML message; any other error raised while
            // importing yaml propagates unchanged.
            if (!e.matches(PyExc_ImportError))
                throw;
            throw nb::import_error("PyYAML required for YAML config files");
        }
        loader = yaml.attr("safe_load");
    }
    nb::object file = builtins.attr("open")(path);
    nb::object result;
    try {
        result = loader(file);
    } catch (...) {
        support::pass_forced_unwind();
        // The file is closed before the loader's error is rethrown; an error from close itself is
        // swallowed so that the loader's error is the one raised.
        try {
            file.attr("close")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    file.attr("close")();
    return result;
}

nb::object to_zenoh_config(nb::handle self) {
    nb::object result = nb::dict();
    nb::object config_file = self.attr("config_file");
    // A config_file of None, or a path that does not exist, keeps the empty dict, so extra_config
    // alone becomes the result.
    if (support::is_true(config_file) && support::is_true(config_file.attr("exists")()))
        result = read_config_file(config_file);
    // update is shallow: extra_config {"mode": "client"} replaces the file's mode, but a nested
    // section such as "scouting" given here replaces the file's section whole rather than merging
    // into it.
    result.attr("update")(self.attr("extra_config"));
    return result;
}

nb::object from_file(nb::handle cls, nb::handle config_file, nb::kwargs extra) {
    nb::dict extra_config;
    // The keyword arguments are copied into a new plain dict, which becomes the record's
    // extra_config.
    for (auto [k, v] : extra)
        extra_config[k] = v;
    return cls(config_file, extra_config);
}

// Builds {"multicast": {"enabled": enabled}}, the scouting section that both presets use.
nb::dict multicast(bool enabled) {
    nb::dict flag;
    flag["enabled"] = enabled;
    nb::dict mc;
    mc["multicast"] = flag;
    return mc;
}

nb::object default_peer(nb::handle cls) {
    nb::dict extra;
    extra["mode"] = "peer";
    extra["scouting"] = multicast(true);
    return cls(nb::none(), extra);
}

// With the default endpoint, extra_config becomes {"mode": "client", "connect": {"endpoints":
// ["tcp/localhost:7447"]}, "scouting": {"multicast": {"enabled": False}}} and config_file is None.
nb::object default_client(nb::handle cls, nb::handle router_endpoint) {
    nb::dict connect;
    nb::list endpoints;
    endpoints.append(router_endpoint);
    connect["endpoints"] = endpoints;
    nb::dict extra;
    extra["mode"] = "client";
    extra["connect"] = connect;
    extra["scouting"] = multicast(false);
    return cls(nb::none(), extra);
}

}  // namespace

nb::handle zenoh_config_class() noexcept { return g_class.get(); }

void define_config(nb::module_ &m) {
    namespace s = tolvar::support;
    nb::module_ typing = nb::module_::import_("typing");
    nb::object path_type = nb::module_::import_("pathlib").attr("Path");
    nb::object optional_path = typing.attr("Optional")[path_type];
    // Builds the annotation Dict[str, Any] for extra_config.
    nb::object dict_type = typing.attr("Dict")[nb::make_tuple(nb::module_::import_("builtins").attr("str"),
                                                             typing.attr("Any"))];

    nb::dict ns;
    ns["__doc__"] =
        "How the shared Zenoh session is configured: an optional configuration file and settings "
        "laid over its top-level keys.";
    ns["to_zenoh_config"] =
        s::method("to_zenoh_config", &to_zenoh_config,
                  "The Zenoh configuration as a new dictionary: the file's content (when the file "
                  "exists) with `extra_config` laid over its top-level keys.");
    ns["from_file"] = s::class_method("from_file", &from_file, "cls"_a, "config_file"_a, "extra_config"_a,
                                      "A record reading `config_file`, with the keyword arguments as "
                                      "extra settings.");
    ns["default_peer"] = s::class_method("default_peer", &default_peer, "cls"_a,
                                         "Peer mode with multicast scouting on.");
    ns["default_client"] =
        s::class_method("default_client", &default_client, "cls"_a,
                        "router_endpoint"_a = nb::str(kDefaultRouter),
                        "Client mode connected to `router_endpoint`, multicast scouting off.");

    // extra_config gets builtins.dict as its default factory, so each instance has its own new
    // dict; config_file defaults to None.
    nb::object cls = s::make_record(
        m, "ZenohConfig",
        {{"config_file", optional_path, nb::none()},
         {"extra_config", dict_type, nb::object(), nb::module_::import_("builtins").attr("dict")}},
        ns);
    // Stored only after the class is built, so zenoh_config_class returns a valid handle only once
    // this module has loaded.
    g_class.set(cls);
}

}  // namespace tolvar::core
