from typing import Final, overload

TOLVAR_ZENOH_CONFIG: Final = "TOLVAR_ZENOH_CONFIG"
ZENOH_CONFIG: Final = "ZENOH_CONFIG"
ZENOH_MODE: Final = "ZENOH_MODE"
ZENOH_ROUTER: Final = "ZENOH_ROUTER"
LOGURU_LEVEL: Final = "LOGURU_LEVEL"

DEFAULTS: dict[str, str]

class ZenohMode:
    PEER: Final = "peer"
    CLIENT: Final = "client"
    ROUTER: Final = "router"

class LogLevel:
    TRACE: Final = "TRACE"
    DEBUG: Final = "DEBUG"
    INFO: Final = "INFO"
    WARNING: Final = "WARNING"
    ERROR: Final = "ERROR"
    CRITICAL: Final = "CRITICAL"

@overload
def get_env_var(var_name: str, default: str) -> str: ...
@overload
def get_env_var(var_name: str, default: None = None) -> str | None: ...
def get_default_zenoh_config_path() -> str | None: ...
def get_zenoh_mode() -> str: ...
def get_zenoh_router() -> str: ...
def get_log_level() -> str: ...
