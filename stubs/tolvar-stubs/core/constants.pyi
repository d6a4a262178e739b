from collections.abc import Callable, Mapping
from os import PathLike
from typing import Any, Final, Literal, Self, TypeAlias

from typing_extensions import disjoint_base

import zenoh
from tolvar.core.config import ZenohConfig

__all__ = ["UNSET"]

@disjoint_base
class _UnsetType:
    def __bool__(self) -> Literal[False]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: object) -> Self: ...

UNSET: Final[_UnsetType]
"""The codec is chosen automatically; None instead means raw bytes, no codec."""

# Shared by the stubs of the other modules; not names of the runtime module.
_Payload: TypeAlias = bytes | bytearray | str | zenoh.ZBytes
_Serializer: TypeAlias = Callable[[Any], _Payload]
_Deserializer: TypeAlias = Callable[[bytes], Any]
# An endpoint's `config`: a record, the path of a Zenoh configuration file, or None.
_ConfigArg: TypeAlias = ZenohConfig | str | PathLike[str] | None
# Quality of service: "reliability", "congestion_control" and "priority" to value names.
_QoS: TypeAlias = Mapping[str, str]
