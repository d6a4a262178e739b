from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Self

@dataclass
class ZenohConfig:
    """How the shared Zenoh session is configured: a file, and settings laid over it."""

    config_file: Path | None = None
    extra_config: dict[str, Any] = field(default_factory=dict)
    def to_zenoh_config(self) -> dict[str, Any]:
        """The Zenoh configuration: the file's settings (JSON or YAML), then `extra_config` laid over them."""
    @classmethod
    def from_file(cls, config_file: Path, **extra_config: Any) -> Self:
        """A record reading `config_file`, with the keyword arguments as extra settings."""
    @classmethod
    def default_peer(cls) -> Self:
        """Peer mode with multicast scouting on."""
    @classmethod
    def default_client(cls, router_endpoint: str = "tcp/localhost:7447") -> Self:
        """Client mode connecting to `router_endpoint`, multicast scouting off."""
