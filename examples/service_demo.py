"""A service and its client on the shared session: a plain call, a call whose
handler fails (the client gets None and the error is logged), and an
asynchronous call.

    python examples/service_demo.py           # also run by run_demo.py
"""

import threading

from tolvar.api.convenience import call_service, serve
from tolvar.api.service import ServiceClient


def plan_route(request):
    if request is None:  # the probe of wait_for_service
        return "ready"
    if request["goal"] == "wall":
        raise ValueError("goal is inside an obstacle")
    return {"goal": request["goal"], "waypoints": [[0, 0], [1, 2], [3, 4]]}


def run():
    service = serve("demo/plan_route", plan_route)
    client = ServiceClient("demo/plan_route", timeout=2.0)
    print(f"service answers probes: {client.wait_for_service(2.0)}")
    print(f"call: {client.call({'goal': 'dock'})}")
    print(f"call with a failing handler: {call_service('demo/plan_route', {'goal': 'wall'})}")

    done = threading.Event()

    def on_reply(reply):
        print(f"async call on {threading.current_thread().name}: {reply}")
        done.set()

    client.call_async({"goal": "charger"}, on_reply)
    done.wait(5)
    print(f"service statistics: {service.get_stats()['request_count']} requests, "
          f"client statistics: {client.get_stats()['call_count']} calls")
    service.shutdown()


if __name__ == "__main__":
    run()
