from tolvar.serialization import base as base
from tolvar.serialization import basic as basic
from tolvar.serialization import image as image
from tolvar.serialization import imu as imu
from tolvar.serialization import lidar as lidar
from tolvar.serialization import numpy_serializer as numpy_serializer
from tolvar.serialization import protobuf as protobuf
from tolvar.serialization import protobuf_generic as protobuf_generic
from tolvar.serialization.base import (
    SerializationType as SerializationType,
    deserialize_auto as deserialize_auto,
    serialize_auto as serialize_auto,
)
from tolvar.serialization.basic import (
    deserialize_float as deserialize_float,
    deserialize_int as deserialize_int,
    deserialize_json as deserialize_json,
    deserialize_pickle as deserialize_pickle,
    deserialize_string as deserialize_string,
    serialize_float as serialize_float,
    serialize_int as serialize_int,
    serialize_json as serialize_json,
    serialize_pickle as serialize_pickle,
    serialize_string as serialize_string,
)
from tolvar.serialization.image import (
    deserialize_depth as deserialize_depth,
    deserialize_image as deserialize_image,
    serialize_depth as serialize_depth,
    serialize_image as serialize_image,
)
from tolvar.serialization.imu import deserialize_imu as deserialize_imu, serialize_imu as serialize_imu
from tolvar.serialization.lidar import (
    deserialize_lidar_2d as deserialize_lidar_2d,
    serialize_lidar_2d as serialize_lidar_2d,
)
from tolvar.serialization.numpy_serializer import (
    deserialize_numpy as deserialize_numpy,
    serialize_numpy as serialize_numpy,
)
from tolvar.serialization.protobuf_generic import (
    deserialize_protobuf as deserialize_protobuf,
    deserialize_protobuf_with_type as deserialize_protobuf_with_type,
    serialize_protobuf as serialize_protobuf,
    serialize_protobuf_with_type as serialize_protobuf_with_type,
)

__all__ = [
    "SerializationType",
    "serialize_auto",
    "deserialize_auto",
    "serialize_json",
    "deserialize_json",
    "serialize_pickle",
    "deserialize_pickle",
    "serialize_float",
    "deserialize_float",
    "serialize_int",
    "deserialize_int",
    "serialize_string",
    "deserialize_string",
    "serialize_numpy",
    "deserialize_numpy",
    "serialize_image",
    "deserialize_image",
    "serialize_depth",
    "deserialize_depth",
    "serialize_imu",
    "deserialize_imu",
    "serialize_lidar_2d",
    "deserialize_lidar_2d",
    "serialize_protobuf",
    "deserialize_protobuf",
    "serialize_protobuf_with_type",
    "deserialize_protobuf_with_type",
]
