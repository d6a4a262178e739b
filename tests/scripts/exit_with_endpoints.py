"""Opens the shared session, registers endpoint doubles and exits without any
clean-up of its own: the process-exit hook must shut them down and close."""

import atexit
import sys

opened = []
# Exit hooks run last in, first out: this one, registered before tolvar's,
# runs after the manager's clean-up.
atexit.register(lambda: print("closed", opened[0].is_closed(), flush=True))

import tolvar  # noqa: E402


class Double:
    def __init__(self, kind):
        self.kind = kind

    def shutdown(self):
        print("shutdown", self.kind, flush=True)


opened.append(tolvar.get_session(sys.argv[1]))
manager = tolvar.get_session_manager()
manager.register_publisher("p", Double("publisher"))
manager.register_subscriber("s", Double("subscriber"))
manager.register_service("v", Double("service"))
print("ready", flush=True)
