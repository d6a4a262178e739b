from tolvar.serialization.image import depth as depth
from tolvar.serialization.image import rgb as rgb
from tolvar.serialization.image import utils as utils
from tolvar.serialization.image.depth import deserialize_depth as deserialize_depth, serialize_depth as serialize_depth
from tolvar.serialization.image.rgb import deserialize_image as deserialize_image, serialize_image as serialize_image

__all__ = ["serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"]
