"""The tolvar.serialization package: its export list and where each name
comes from; the empty schema package."""

import subprocess
import sys

import tolvar.serialization as serialization
from tolvar.serialization import base, basic, numpy_serializer, protobuf_generic

EXPORTS = [
    ("SerializationType", "base"), ("serialize_auto", "base"), ("deserialize_auto", "base"),
    ("serialize_json", "basic"), ("deserialize_json", "basic"),
    ("serialize_pickle", "basic"), ("deserialize_pickle", "basic"),
    ("serialize_float", "basic"), ("deserialize_float", "basic"),
    ("serialize_int", "basic"), ("deserialize_int", "basic"),
    ("serialize_string", "basic"), ("deserialize_string", "basic"),
    ("serialize_numpy", "numpy_serializer"), ("deserialize_numpy", "numpy_serializer"),
    ("serialize_image", "image"), ("deserialize_image", "image"),
    ("serialize_depth", "image"), ("deserialize_depth", "image"),
    ("serialize_imu", "imu"), ("deserialize_imu", "imu"),
    ("serialize_lidar_2d", "lidar"), ("deserialize_lidar_2d", "lidar"),
    ("serialize_protobuf", "protobuf_generic"), ("deserialize_protobuf", "protobuf_generic"),
    ("serialize_protobuf_with_type", "protobuf_generic"),
    ("deserialize_protobuf_with_type", "protobuf_generic"),
]
SENSOR_MODULES = {"image", "imu", "lidar"}


def test_export_list():
    # The sensor codecs' names join the list once their modules provide them.
    expected = [name for name, module in EXPORTS
                if module not in SENSOR_MODULES
                or hasattr(getattr(serialization, module), name)]
    assert serialization.__all__ == expected
    for name, module in EXPORTS:
        if name in expected:
            assert getattr(serialization, name) is getattr(getattr(serialization, module), name)
    namespace = {}
    exec("from tolvar.serialization import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(expected)


def test_metadata_variant_stays_in_its_module():
    assert not hasattr(serialization, "serialize_numpy_with_metadata")
    assert callable(numpy_serializer.serialize_numpy_with_metadata)
    assert callable(numpy_serializer.deserialize_numpy_with_metadata)


def test_module_level_names():
    assert base.np is numpy_serializer.np
    assert basic.json.dumps and basic.pickle.loads and basic.struct.pack
    assert protobuf_generic.T.__name__ == "T"
    assert serialization.base.serialize_auto.__module__ == "tolvar.serialization.base"


def test_schema_package_is_empty():
    import tolvar.serialization.protobuf as schemas
    assert schemas.__doc__ is None
    assert not hasattr(schemas, "__all__")


def test_importing_base_loads_the_whole_package():
    code = ("import sys, tolvar.serialization.base as b\n"
            "print(all(m in sys.modules for m in ('tolvar.serialization.basic',"
            " 'tolvar.serialization.numpy_serializer', 'tolvar.serialization.image.rgb',"
            " 'tolvar.serialization.protobuf_generic')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
