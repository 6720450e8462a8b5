"""OAK session worker cost, run by hand through the test device double (no
device):

    PYTHONPATH=build/python python benchmarks/oak_session.py [--seconds S]

S seconds of 400 Hz IMU (one packet a message) and 30 fps groups of depth and
150 tracked features are queued up front in device queues that release each
message at its time, as a device would; outputs are read on a thread with
waitForOutput. Reported:
- the worker thread's CPU time ("oakWorker", from /proc) per handled device
  message: the cost of a working pass, Vio frame calls included;
- the share of wall time the interpreter lock is held by the session: a
  pure-Python thread spins meanwhile, and the time it is kept from running
  (gaps longer than 20 us), minus the same measured without a session."""

import argparse
import collections
import os
import pathlib
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import depthai as dai  # noqa: E402

import kelvaro  # noqa: E402
from depthai_device_double import Device, Image, OutputQueue, TrackedFeatures, imu_message  # noqa: E402

IMU_RATE, FRAME_RATE, FEATURES = 400.0, 30.0, 150
DEPTH = np.full((400, 640), 1500, np.uint16)
GAP = 20e-6  # a pause of the spinning thread longer than this is a wait for the lock


class TimedQueue(OutputQueue):
    """Each message becomes available at its release time (perf_counter)."""

    def __init__(self, name):
        super().__init__(name, None)
        self.release = collections.deque()

    def push_at(self, release, message):
        self.release.append(release)
        self.push(message)

    def has(self):
        return bool(self.release) and self.release[0] <= time.perf_counter()

    def get(self):
        self.release.popleft()
        return super().get()


def timed_device(seconds, begin):
    device = Device()
    queues = {suffix: TimedQueue("kelvaro_" + suffix) for suffix in ("imu", "depth", "trackedFeatures")}
    device.outputs.update((q.name, q) for q in queues.values())
    rng = np.random.default_rng(1)
    for i in range(int(seconds * IMU_RATE)):
        t = i / IMU_RATE
        queues["imu"].push_at(begin + t, imu_message([(t, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0))]))
    for i in range(int(seconds * FRAME_RATE)):
        t = i / FRAME_RATE
        points = [(k, *rng.uniform([0, 0], [640, 400])) for k in range(FEATURES)]
        queues["depth"].push_at(begin + t, Image(t, DEPTH, exposure=0.0, sequence=i))
        queues["trackedFeatures"].push_at(begin + t, TrackedFeatures(t, points, sequence=i))
    messages = int(seconds * IMU_RATE) + int(seconds * FRAME_RATE)
    return device, messages


def worker_cpu_seconds():
    for task in pathlib.Path("/proc/self/task").iterdir():
        if (task / "comm").read_text().strip() == "oakWorker":
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return None


class Spinner(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.blocked = 0.0
        self.running = True

    def run(self):
        last = time.perf_counter()
        while self.running:
            now = time.perf_counter()
            if now - last > GAP:
                self.blocked += now - last
            last = now


def measure(seconds, with_session):
    begin = time.perf_counter() + 1.0  # the first message after the session is up
    device, messages = timed_device(seconds, begin)
    session = None
    if with_session:
        session = kelvaro.depthai.Pipeline(dai.Pipeline(), useSlam=False).startSession(device)

        def read():
            try:
                while True:
                    session.waitForOutput()
            except RuntimeError:
                pass

        threading.Thread(target=read, daemon=True).start()
    time.sleep(max(0.0, begin - time.perf_counter()))
    spinner = Spinner()
    spinner.start()
    time.sleep(seconds + 0.1)
    spinner.running = False
    spinner.join()
    share = spinner.blocked / (seconds + 0.1)
    cpu = worker_cpu_seconds() if session else None
    if session:
        session.close()
    return share, cpu, messages


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    sys.setswitchinterval(1e-4)  # hand the lock over quickly, so waits show as they are
    baseline, _, _ = measure(args.seconds, False)
    loaded, cpu, messages = measure(args.seconds, True)
    print(f"{args.seconds:.0f} s of {IMU_RATE:.0f} Hz IMU and {FRAME_RATE:.0f} fps groups "
          f"(depth + {FEATURES} features): {messages} device messages")
    if cpu is not None:
        print(f"worker CPU: {cpu:.2f} s, {1e6 * cpu / messages:.0f} us per handled message, "
              f"{100 * cpu / args.seconds:.1f} % of one core")
    print(f"interpreter lock held by the session: {100 * max(0.0, loaded - baseline):.1f} % of wall time "
          f"(spinning thread kept waiting {100 * loaded:.1f} %, {100 * baseline:.1f} % without a session)")
    sys.stdout.flush()
    os._exit(0)  # DepthAI's own threads may abort a normal interpreter exit


if __name__ == "__main__":
    main()
