from typing import Any

from numpy.typing import NDArray

def serialize_numpy(array: NDArray[Any], compress: bool = False, compression_level: int = 1) -> bytes:
    """The numeric-array record: flag byte, dimension count, 32-bit sizes, dtype text, C-order elements."""

def deserialize_numpy(data: bytes) -> NDArray[Any]: ...
def serialize_numpy_with_metadata(
    array: NDArray[Any], metadata: dict[str, Any] | None = None, compress: bool = False
) -> bytes: ...
def deserialize_numpy_with_metadata(data: bytes) -> tuple[NDArray[Any], Any]: ...
