from collections.abc import Mapping
from typing import Any, NotRequired, TypedDict

import numpy as np
from numpy.typing import NDArray

class _IMUSample(TypedDict):
    acc: NDArray[np.float32]
    gyro: NDArray[np.float32]
    quat: NDArray[np.float32]
    mag: NotRequired[NDArray[np.float32]]
    timestamp: NotRequired[int]

def serialize_imu(data: Mapping[str, Any]) -> bytes:
    """An IMUData message from "acc"/"acceleration", "gyro"/"angular_velocity", "quat"/"orientation",
    "mag"/"magnetometer" and "timestamp"."""

def deserialize_imu(data: bytes) -> _IMUSample: ...
