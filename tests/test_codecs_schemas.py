"""The sensor schemas: real message classes of the Python protobuf runtime,
registered in the default pool under their file names, with the declared
field numbers, types, presence and packing."""

import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message, message_factory
from google.protobuf.descriptor import FieldDescriptor as F

import tolvar.serialization  # noqa: F401  (loads the schema modules)
from tolvar.serialization.protobuf import image_pb2, imu_pb2, lidar2d_pb2

OPT, REP = False, True  # repeated?

# message: [(name, number, type, label, explicit presence, packed)]
SCHEMA = {
    "tolvar.serialization.RGBImage": [
        ("type", 1, F.TYPE_ENUM, OPT, False, False),
        ("height", 2, F.TYPE_UINT32, OPT, False, False),
        ("width", 3, F.TYPE_UINT32, OPT, False, False),
        ("data", 4, F.TYPE_BYTES, OPT, False, False),
        ("timestamp_ns", 5, F.TYPE_UINT64, OPT, True, False),
        ("encoding", 6, F.TYPE_STRING, OPT, True, False),
    ],
    "tolvar.serialization.DepthImage": [
        ("height", 1, F.TYPE_UINT32, OPT, False, False),
        ("width", 2, F.TYPE_UINT32, OPT, False, False),
        ("scale", 3, F.TYPE_FLOAT, OPT, False, False),
        ("data", 4, F.TYPE_BYTES, OPT, False, False),
        ("timestamp_ns", 5, F.TYPE_UINT64, OPT, True, False),
        ("encoding", 6, F.TYPE_STRING, OPT, True, False),
    ],
    "tolvar.serialization.Image": [
        ("rgb", 1, F.TYPE_MESSAGE, OPT, True, False),
        ("depth", 2, F.TYPE_MESSAGE, OPT, True, False),
    ],
    "tolvar.serialization.ImageBatch": [("images", 1, F.TYPE_MESSAGE, REP, False, False)],
    "tolvar.serialization.IMUData": [
        ("acc", 1, F.TYPE_FLOAT, REP, False, True),
        ("gyro", 2, F.TYPE_FLOAT, REP, False, True),
        ("quat", 3, F.TYPE_FLOAT, REP, False, True),
        ("mag", 4, F.TYPE_FLOAT, REP, False, True),
        ("timestamp_ns", 5, F.TYPE_UINT64, OPT, True, False),
    ],
    "tolvar.serialization.IMUBatch": [("samples", 1, F.TYPE_MESSAGE, REP, False, False)],
    "tolvar.serialization.LidarScan2D": [
        ("ranges", 1, F.TYPE_FLOAT, REP, False, True),
        ("angles", 2, F.TYPE_FLOAT, REP, False, True),
        ("qualities", 3, F.TYPE_UINT32, REP, False, True),
        ("timestamp_ns", 4, F.TYPE_UINT64, OPT, True, False),
    ] + [(n, i, F.TYPE_FLOAT, OPT, True, False) for i, n in enumerate(
        ["angle_min", "angle_max", "angle_increment", "time_increment", "scan_time",
         "range_min", "range_max"], start=5)],
    "tolvar.serialization.LidarBatch": [("scans", 1, F.TYPE_MESSAGE, REP, False, False)],
}

MODULES = {"image.proto": (image_pb2, "image_pb2", ["RGBImage", "DepthImage", "Image", "ImageBatch"]),
           "imu.proto": (imu_pb2, "imu_pb2", ["IMUData", "IMUBatch"]),
           "lidar2d.proto": (lidar2d_pb2, "lidar2d_pb2", ["LidarScan2D", "LidarBatch"])}


@pytest.mark.parametrize("file_name", MODULES)
def test_schema_modules_are_runtime_classes_in_the_default_pool(file_name):
    module, module_name, classes = MODULES[file_name]
    pool = descriptor_pool.Default()
    assert pool.FindFileByName(file_name) is module.DESCRIPTOR
    assert module.DESCRIPTOR.package == "tolvar.serialization"
    assert [m.name for m in module.DESCRIPTOR.message_types_by_name.values()] == classes
    for name in classes:
        cls = getattr(module, name)
        assert issubclass(cls, message.Message)
        assert cls.__module__ == module_name
        desc = pool.FindMessageTypeByName("tolvar.serialization." + name)
        assert cls.DESCRIPTOR is desc
        assert message_factory.GetMessageClass(desc) is cls
    # The embedded descriptor is the schema as written: no options and no
    # JSON names beyond the packed flags.
    proto = descriptor_pb2.FileDescriptorProto.FromString(module.DESCRIPTOR.serialized_pb)
    assert proto.syntax == "proto3" and not proto.dependency and not proto.HasField("options")
    for msg in proto.message_type:
        assert all(not f.HasField("json_name") for f in msg.field)
    for attr in ("_sym_db", "_globals"):
        assert hasattr(module, attr)


@pytest.mark.parametrize("full_name", SCHEMA)
def test_fields_have_declared_numbers_types_presence_and_packing(full_name):
    desc = descriptor_pool.Default().FindMessageTypeByName(full_name)
    got = [(f.name, f.number, f.type, f.is_repeated, f.has_presence, f.is_packed) for f in desc.fields]
    assert got == SCHEMA[full_name]
    synthetic = [o.name for o in desc.oneofs if o.name.startswith("_")]
    assert synthetic == ["_" + f[0] for f in SCHEMA[full_name] if f[4] and f[2] != F.TYPE_MESSAGE]


def test_image_message_wire_rules():
    RGBImage = image_pb2.RGBImage
    assert RGBImage().SerializeToString() == b""
    empty = RGBImage.FromString(b"")
    assert (empty.type, empty.height, empty.width, empty.data) == (RGBImage.RGB, 0, 0, b"")
    assert not empty.HasField("encoding") and not empty.HasField("timestamp_ns")
    assert RGBImage(type=RGBImage.RGB).SerializeToString() == b""
    assert RGBImage(type=RGBImage.GRAYSCALE).SerializeToString() == b"\x08\x01"
    m = RGBImage.FromString(RGBImage(timestamp_ns=0, encoding="").SerializeToString())
    assert m.HasField("timestamp_ns") and m.HasField("encoding")
    assert RGBImage.FromString(b"\x08\x07").type == 7  # open enum
    assert RGBImage.ImageType.Value("GRAYSCALE") == RGBImage.GRAYSCALE == 1
    img = image_pb2.Image(rgb=RGBImage(height=1))
    img.depth.height = 2
    assert img.WhichOneof("image_type") == "depth" and not img.HasField("rgb")


def run_python(code, env_extra=None):
    import os
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=env)
    return out


def test_import_checks_the_runtime_version_against_the_generated_one():
    code = (
        "from google.protobuf import runtime_version as rv\n"
        "calls = []\n"
        "real = rv.ValidateProtobufRuntimeVersion\n"
        "def spy(*a):\n"
        "    calls.append(a[1:])\n"
        "    return real(*a)\n"
        "rv.ValidateProtobufRuntimeVersion = spy\n"
        "import tolvar\n"
        "print(sorted(calls))\n"
        "def refuse(*a):\n"
        "    raise rv.VersionError('too old')\n"
        "rv.ValidateProtobufRuntimeVersion = refuse\n"
        "import sys\n"
        "for k in [k for k in sys.modules if k.startswith('tolvar')]: del sys.modules[k]\n"
        "try:\n"
        "    import tolvar\n"
        "except rv.VersionError as e:\n"
        "    print('refused', e)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == ("[(6, 31, 1, '', 'image.proto'), (6, 31, 1, '', 'imu.proto'), "
                        "(6, 31, 1, '', 'lidar2d.proto')]")
    assert lines[1] == "refused too old"


def test_pure_python_runtime_gets_descriptor_spans_and_packed_options():
    code = (
        "import numpy as np\n"
        "from google.protobuf.internal import api_implementation\n"
        "from google.protobuf import descriptor_pb2\n"
        "import tolvar.serialization as s\n"
        "from tolvar.serialization.protobuf import image_pb2, imu_pb2, lidar2d_pb2\n"
        "print(api_implementation.Type())\n"
        "for mod, names in [(image_pb2, ['_RGBIMAGE', '_RGBIMAGE_IMAGETYPE', '_DEPTHIMAGE', '_IMAGE', '_IMAGEBATCH']),\n"
        "                   (imu_pb2, ['_IMUDATA', '_IMUBATCH']), (lidar2d_pb2, ['_LIDARSCAN2D', '_LIDARBATCH'])]:\n"
        "    raw = mod.DESCRIPTOR.serialized_pb\n"
        "    for n in names:\n"
        "        d = mod._globals[n]\n"
        "        cls = descriptor_pb2.EnumDescriptorProto if n.endswith('TYPE') else descriptor_pb2.DescriptorProto\n"
        "        assert cls.FromString(raw[d._serialized_start:d._serialized_end]).name == d.name, n\n"
        "f = imu_pb2._IMUDATA.fields_by_name['acc']\n"
        "print(f._serialized_options, f.GetOptions().packed)\n"
        "scan = {'ranges': np.ones(3), 'angles': [0.5, 1.0, 1.5], 'qualities': [1, 2, 3], 'timestamp': 7}\n"
        "b = s.serialize_lidar_2d(scan)\n"
        "assert b == lidar2d_pb2.LidarScan2D(ranges=[1, 1, 1], angles=[0.5, 1, 1.5], qualities=[1, 2, 3], timestamp_ns=7).SerializeToString()\n"
        "print(s.deserialize_lidar_2d(b)['timestamp'])\n"
    )
    out = run_python(code, {"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["python", "b'\\x10\\x01' True", "7"]


def test_import_retried_after_a_refused_schema_works():
    code = (
        "import sys\n"
        "import numpy as np\n"
        "from google.protobuf import runtime_version as rv\n"
        "real = rv.ValidateProtobufRuntimeVersion\n"
        "def refuse_lidar(*a):\n"
        "    if a[-1] == 'lidar2d.proto':\n"
        "        raise rv.VersionError('no lidar')\n"
        "    return real(*a)\n"
        "rv.ValidateProtobufRuntimeVersion = refuse_lidar\n"
        "try:\n"
        "    import tolvar\n"
        "except rv.VersionError as e:\n"
        "    print('failed', e, [k for k in sys.modules if k.startswith('tolvar')])\n"
        "rv.ValidateProtobufRuntimeVersion = real\n"
        "import tolvar.serialization as S\n"
        "img = np.zeros((32, 32, 3), np.uint8)\n"
        "print(S.deserialize_image(S.serialize_image(img)).shape)\n"
        "print(S.deserialize_lidar_2d(S.serialize_lidar_2d({'ranges': [1.0], 'angles': [2.0]}))['ranges'])\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["failed no lidar []", "(32, 32, 3)", "[1.]"]
