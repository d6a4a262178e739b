from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

def serialize_depth(
    data: NDArray[np.float32] | dict[str, Any],
    depth_scale: float = 1000.0,
    compression_level: int = 1,
    encoding: Literal["png", "tiff"] = "png",
) -> bytes:
    """A serialized DepthImage: depth in metres as a 16-bit PNG of depth x `depth_scale`, or a float TIFF.

    Raises ValueError for input that is no array or an unknown encoding, IndexError for an
    array of fewer than two dimensions (it has no width), unless OpenCV refuses it first.
    """

def deserialize_depth(data: bytes) -> NDArray[np.float32] | dict[str, Any]:
    """Depth in metres; {"data", "timestamp"} when the message carries a time stamp."""
