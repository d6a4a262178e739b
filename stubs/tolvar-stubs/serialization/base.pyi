from enum import Enum
from typing import Any, Self

class SerializationType(str, Enum):
    """Payload kinds; a member's position from 0 is the type byte on the wire."""

    def __new__(cls, value: str) -> Self: ...
    JSON = "json"
    PICKLE = "pickle"
    NUMPY = "numpy"
    IMAGE = "image"
    DEPTH = "depth"
    IMU = "imu"
    LIDAR_2D = "lidar_2d"
    FLOAT = "float"
    INT = "int"
    STRING = "string"
    BYTES = "bytes"
    PROTOBUF = "protobuf"

def serialize_auto(data: Any, type_hint: SerializationType | None = None) -> bytes:
    """One type byte, then `data` encoded for its kind (the hint's, else the one detected); None is b""."""

def deserialize_auto(data: bytes) -> Any:
    """The value of a type-tagged payload; None for an empty one."""
