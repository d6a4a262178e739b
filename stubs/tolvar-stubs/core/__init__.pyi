from tolvar.core import config as config
from tolvar.core import constants as constants
from tolvar.core import env_vars as env_vars
from tolvar.core import session as session
from tolvar.core.config import ZenohConfig as ZenohConfig
from tolvar.core.session import (
    SessionManager as SessionManager,
    cleanup_session as cleanup_session,
    get_active_services as get_active_services,
    get_active_topics as get_active_topics,
    get_session as get_session,
    get_session_manager as get_session_manager,
)

__all__ = [
    "ZenohConfig",
    "SessionManager",
    "get_session",
    "get_session_manager",
    "cleanup_session",
    "get_active_topics",
    "get_active_services",
]
