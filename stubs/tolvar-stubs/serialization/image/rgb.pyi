from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

def serialize_image(
    data: NDArray[np.uint8] | dict[str, Any],
    quality: int = 90,
    encoding: Literal["jpeg", "png"] = "jpeg",
    format: Literal["rgb", "bgr"] = "rgb",
) -> bytes:
    """A serialized RGBImage holding the image as JPEG (at `quality`) or PNG.

    `data` is an HxW, HxWx1 or HxWx3 array, or {"data": array, "timestamp": ns}.
    """

def deserialize_image(data: bytes, format: Literal["rgb", "bgr"] = "rgb") -> NDArray[Any] | dict[str, Any]:
    """The image of a serialized RGBImage; {"data", "timestamp"} when the message carries a time stamp.

    uint8 for JPEG and 8-bit PNG, uint16 for 16-bit PNG; another file that OpenCV
    reads, sent as "png" (a TIFF), comes back with its own sample type.
    """
