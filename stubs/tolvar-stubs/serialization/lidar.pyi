from collections.abc import Mapping
from typing import Any, NotRequired, TypedDict

import numpy as np
from numpy.typing import NDArray

class _LidarScan(TypedDict):
    ranges: NDArray[np.float32]
    angles: NDArray[np.float32]
    qualities: NotRequired[NDArray[np.uint8]]
    timestamp: NotRequired[int]
    angle_min: NotRequired[float]
    angle_max: NotRequired[float]
    angle_increment: NotRequired[float]
    time_increment: NotRequired[float]
    scan_time: NotRequired[float]
    range_min: NotRequired[float]
    range_max: NotRequired[float]

def serialize_lidar_2d(data: Mapping[str, Any]) -> bytes:
    """A LidarScan2D message from "ranges" and "angles" (required), "qualities", "timestamp" and the scan
    parameters."""

def deserialize_lidar_2d(data: bytes) -> _LidarScan: ...
