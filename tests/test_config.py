import copy
import json
import sys
from pathlib import Path

import pytest

from tolvar.core.config import ZenohConfig

PEER = {"mode": "peer", "scouting": {"multicast": {"enabled": True}}}


def test_record_shape():
    import dataclasses

    assert [f.name for f in dataclasses.fields(ZenohConfig)] == ["config_file", "extra_config"]
    assert ZenohConfig() == ZenohConfig(None, {})
    assert ZenohConfig() != {}
    assert repr(ZenohConfig(Path("a.json"), {"mode": "peer"})) == (
        "ZenohConfig(config_file=PosixPath('a.json'), extra_config={'mode': 'peer'})")
    with pytest.raises(TypeError):
        hash(ZenohConfig())
    extra = {"mode": "client"}
    record = ZenohConfig(extra_config=extra)
    assert record.extra_config is extra
    assert ZenohConfig().extra_config is not ZenohConfig().extra_config
    record.config_file = Path("x.yaml")
    assert record.config_file == Path("x.yaml")
    assert copy.deepcopy(record) == record


def test_class_constructors():
    assert ZenohConfig.default_peer().to_zenoh_config() == PEER
    assert list(ZenohConfig.default_peer().extra_config) == ["mode", "scouting"]
    a, b = ZenohConfig.default_peer(), ZenohConfig.default_peer()
    assert a == b
    a.extra_config["scouting"]["multicast"]["enabled"] = False
    assert b.extra_config["scouting"]["multicast"]["enabled"] is True

    client = ZenohConfig.default_client("udp/weird endpoint")
    assert client.extra_config == {
        "mode": "client", "connect": {"endpoints": ["udp/weird endpoint"]},
        "scouting": {"multicast": {"enabled": False}}}
    assert ZenohConfig.default_client().extra_config["connect"]["endpoints"] == ["tcp/localhost:7447"]

    assert ZenohConfig.from_file(Path("c.json"), mode="client") == ZenohConfig(
        Path("c.json"), {"mode": "client"})
    assert ZenohConfig.from_file(Path("c.json")).extra_config == {}

    class Sub(ZenohConfig):
        pass

    assert type(Sub.from_file(Path("c.json"))) is Sub
    assert type(Sub.default_peer()) is Sub


def test_merge_is_shallow_and_shares_values(tmp_path):
    path = tmp_path / "z.json"
    path.write_text(json.dumps({"mode": "peer", "listen": {"endpoints": []},
                                "scouting": {"multicast": {"enabled": True}, "gossip": {}}}))
    scouting = {"multicast": {"enabled": False}}
    record = ZenohConfig(path, {"mode": "client", "scouting": scouting})
    result = record.to_zenoh_config()
    assert result == {"mode": "client", "listen": {"endpoints": []}, "scouting": scouting}
    assert result["scouting"] is scouting
    assert ZenohConfig(extra_config={"mode": "client"}).to_zenoh_config() == {"mode": "client"}
    assert ZenohConfig(tmp_path / "missing.json", {"a": 1}).to_zenoh_config() == {"a": 1}
    assert ZenohConfig().to_zenoh_config() == {}


@pytest.mark.parametrize("name", ["z.yaml", "z.yml", "z.JSON", "z"])
def test_non_json_suffixes_read_as_yaml(tmp_path, name, monkeypatch):
    path = tmp_path / name
    path.write_text('{"mode": "peer", "listen": {"endpoints": ["tcp/127.0.0.1:0"]}}')
    assert ZenohConfig(path).to_zenoh_config()["listen"] == {"endpoints": ["tcp/127.0.0.1:0"]}
    monkeypatch.setitem(sys.modules, "yaml", None)
    with pytest.raises(ImportError, match="^PyYAML required for YAML config files$"):
        ZenohConfig(path).to_zenoh_config()


def test_json_never_needs_yaml(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)
    path = tmp_path / "z.json5"
    path.write_text('{"mode": "peer"}')
    assert ZenohConfig(path).to_zenoh_config() == {"mode": "peer"}
    assert ZenohConfig(tmp_path / "missing.yaml").to_zenoh_config() == {}


@pytest.mark.parametrize("name, content, error", [
    ("c.json5", '{"mode": "peer", // comment\n}', json.JSONDecodeError),
    ("c.json", "{", json.JSONDecodeError),
    ("c.yaml", "mode: [", Exception),
    ("c.json", "[1, 2]", AttributeError),
    ("c.yaml", "", AttributeError),
])
def test_bad_files(tmp_path, name, content, error):
    path = tmp_path / name
    path.write_text(content)
    with pytest.raises(error):
        ZenohConfig(path).to_zenoh_config()


def test_bad_fields(tmp_path):
    with pytest.raises(AttributeError):
        ZenohConfig("not/a/path/object.json").to_zenoh_config()
    assert ZenohConfig("").to_zenoh_config() == {}
    with pytest.raises(TypeError):
        ZenohConfig(extra_config=None).to_zenoh_config()
    with pytest.raises(IsADirectoryError):
        ZenohConfig(tmp_path).to_zenoh_config()
