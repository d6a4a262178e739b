"""A program whose main thread declares endpoints in a loop while a signal
arrives: Ctrl-C (SIGINT, KeyboardInterrupt left uncaught) or SIGTERM with a
handler that calls sys.exit(5). The signal must end the program with its own
status (-SIGINT, or 5) whenever it comes, with no "Exception ignored" line: a
program that runs on to the end of its loop and exits 0 has lost it.

Kinds: "Subscriber", "Service" (standalone, on the shared session), "Node"
(a node's subscribers and services in turn), "churn" (a Subscriber and a
Service made and shut down at each step), and for comparison "raw"
(zenoh-python's declare_subscriber and declare_queryable in turn) and
"raw_churn" (the two declared and undeclared at each step).

`write_program(folder)` writes it, `run_program(...)` runs it once.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

PROGRAM = textwrap.dedent("""
    import os, signal, sys, time

    kind, sig, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if sig == "TERM":
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(5))


    def on_message(message):
        pass


    def handle(request):
        return request


    session = None
    if kind.startswith("raw"):
        import zenoh
        session = zenoh.open(zenoh.Config.from_json5(open(os.environ["TOLVAR_ZENOH_CONFIG"]).read()))

        if kind == "raw":
            def declare(i):
                if i % 2:
                    return session.declare_subscriber(f"sig/s{i}", lambda sample: None)
                return session.declare_queryable(f"sig/v{i}", lambda query: None)
        else:
            def declare(i):
                session.declare_subscriber(f"sig/s{i}", lambda sample: None).undeclare()
                session.declare_queryable(f"sig/v{i}", lambda query: None).undeclare()
    else:
        import tolvar
        tolvar.get_session()
        if kind == "Subscriber":
            def declare(i):
                return tolvar.Subscriber(f"sig/s{i}", on_message)
        elif kind == "Service":
            def declare(i):
                return tolvar.Service(f"sig/v{i}", handle)
        elif kind == "Node":
            node = tolvar.Node("sig")

            def declare(i):
                if i % 2:
                    return node.create_subscriber(f"s{i}", on_message)
                return node.create_service(f"v{i}", handle)
        else:
            def declare(i):
                tolvar.Subscriber(f"sig/s{i}", on_message).shutdown()
                tolvar.Service(f"sig/v{i}", handle).shutdown()

    made = []
    try:
        print("ready", flush=True)
        start = time.perf_counter()
        for i in range(count):
            made.append(declare(i))
        print(f"loop done {time.perf_counter() - start:.4f}", flush=True)
        time.sleep(2.0)
    finally:
        if session is not None:  # zenoh-python's callback threads are not daemons
            session.close()
    """).lstrip()

KINDS = ["Subscriber", "Service", "Node", "churn"]
SIGNALS = {"INT": (signal.SIGINT, -signal.SIGINT), "TERM": (signal.SIGTERM, 5)}


def write_program(folder):
    """Writes the program into `folder`; its path."""
    path = folder / "declare_signals.py"
    path.write_text(PROGRAM)
    return path


def run_program(path, config, kind, sig, delay, count=150, cap=30.0):
    """Runs the program with `count` declarations of `kind` and sends it
    signal `sig` ("INT", "TERM", or None for none) `delay` seconds after it
    starts its loop. A dict: "status" (or "hung" past `cap` seconds), "ok"
    (the program's own status, no "Exception ignored"), "lost" (it ran to its
    end), "in_loop" (the signal came before the loop ended), "loop" (seconds
    the loop took, when it ended), "stderr"."""
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(config), OPENBLAS_NUM_THREADS="1", LOGURU_LEVEL="WARNING")
    proc = subprocess.Popen([sys.executable, str(path), kind, sig or "none", str(count)], env=env,
                            cwd=path.parent, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = proc.stdout.readline().strip() == "ready"
        if ready and sig:
            time.sleep(delay)
            proc.send_signal(SIGNALS[sig][0])
        try:
            out, err = proc.communicate(timeout=cap)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return {"status": "hung", "ok": False, "lost": False, "in_loop": False, "loop": None, "stderr": err}
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    done = [line for line in out.splitlines() if line.startswith("loop done")]
    expected = SIGNALS[sig][1] if sig else 0
    return {"status": proc.returncode, "ok": ready and proc.returncode == expected and "Exception ignored" not in err,
            "lost": bool(sig) and proc.returncode == 0, "in_loop": not done,
            "loop": float(done[0].split()[-1]) if done else None, "stderr": err}
