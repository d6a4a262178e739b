import pytest

from tolvar.core import env_vars


@pytest.fixture
def env(monkeypatch):
    for var in ("TOLVAR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER", "LOGURU_LEVEL"):
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


@pytest.mark.parametrize("setting, call, expected", [
    ({}, lambda: env_vars.get_zenoh_mode(), "peer"),
    ({}, lambda: env_vars.get_env_var("ZENOH_MODE"), "peer"),
    ({"ZENOH_MODE": ""}, lambda: env_vars.get_zenoh_mode(), ""),
    ({"ZENOH_MODE": "CLIENT"}, lambda: env_vars.get_zenoh_mode(), "CLIENT"),
    ({"ZENOH_MODE": " client "}, lambda: env_vars.get_zenoh_mode(), " client "),
    ({}, lambda: env_vars.get_zenoh_router(), "tcp/localhost:7447"),
    ({}, lambda: env_vars.get_env_var("ZENOH_ROUTER", "tcp/10.0.0.1:7447"), "tcp/10.0.0.1:7447"),
    ({}, lambda: env_vars.get_env_var("ZENOH_ROUTER", ""), ""),
    ({"ZENOH_ROUTER": "tcp/r:1"}, lambda: env_vars.get_zenoh_router(), "tcp/r:1"),
    ({}, lambda: env_vars.get_env_var("TOLVAR_NO_SUCH_VARIABLE"), None),
    ({}, lambda: env_vars.get_log_level(), "INFO"),
    ({"LOGURU_LEVEL": "debug"}, lambda: env_vars.get_log_level(), "debug"),
    ({}, lambda: env_vars.get_default_zenoh_config_path(), None),
    ({"TOLVAR_ZENOH_CONFIG": "", "ZENOH_CONFIG": "/a.json"},
     lambda: env_vars.get_default_zenoh_config_path(), "/a.json"),
    ({"ZENOH_CONFIG": ""}, lambda: env_vars.get_default_zenoh_config_path(), ""),
    ({"TOLVAR_ZENOH_CONFIG": "", "ZENOH_CONFIG": ""},
     lambda: env_vars.get_default_zenoh_config_path(), ""),
    ({"TOLVAR_ZENOH_CONFIG": "/t.yaml", "ZENOH_CONFIG": "/z.json"},
     lambda: env_vars.get_default_zenoh_config_path(), "/t.yaml"),
])
def test_getters(env, setting, call, expected):
    for name, value in setting.items():
        env.setenv(name, value)
    assert call() == expected


def test_environment_is_read_at_each_call(env):
    assert env_vars.get_zenoh_mode() == "peer"
    env.setenv("ZENOH_MODE", "client")
    assert env_vars.get_zenoh_mode() == "client"
    env.delenv("ZENOH_MODE")
    assert env_vars.get_zenoh_mode() == "peer"


def test_defaults_are_looked_up_at_call_time(env):
    assert list(env_vars.DEFAULTS) == ["ZENOH_MODE", "ZENOH_ROUTER", "LOGURU_LEVEL"]
    env.setitem(env_vars.DEFAULTS, "TOLVAR_EXTRA", "x")
    assert env_vars.get_env_var("TOLVAR_EXTRA") == "x"
    env.setitem(env_vars.DEFAULTS, "ZENOH_MODE", "router")
    assert env_vars.get_env_var("ZENOH_MODE") == "router"


def test_constants_and_value_classes():
    names = ["TOLVAR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER", "LOGURU_LEVEL"]
    assert [getattr(env_vars, n) for n in names] == names
    assert (env_vars.ZenohMode.PEER, env_vars.ZenohMode.CLIENT, env_vars.ZenohMode.ROUTER) == (
        "peer", "client", "router")
    levels = ["TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]
    assert [getattr(env_vars.LogLevel, n) for n in levels] == levels
    assert not hasattr(env_vars, "__all__")
