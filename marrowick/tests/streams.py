"""Reading a tester's output after following its first lines."""
import threading


def read_rest(p, timeout):
    """Returns the rest of p's standard output and waits for p to end.

    It reads through p.stdout, the same buffered reader the caller followed
    the first lines with: communicate() with a timeout reads the descriptor
    directly and loses whatever that reader had already taken from the pipe
    (the start of a line, so the line comes back cut). A run that does not end
    within timeout seconds is killed; the caller's checks then fail on its
    status and output."""
    timer = threading.Timer(timeout, p.kill)
    timer.start()
    try:
        out = p.stdout.read()
        err = p.stderr.read() if p.stderr else None
        p.wait()
    finally:
        timer.cancel()
    return out, err
