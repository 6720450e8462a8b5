"""A stand-in for an opened depthai.Device: output queues (IMU packets,
images, depth, tracked features), a recording input queue, the USB speed and
a calibration handler, so that kelvaro.depthai sessions run without a device.
Enumeration values are the real DepthAI ones.

It delivers messages as a device does: output queues bounded at the size the
session asks for, dropping the oldest message when full (a non-blocking
device queue), IMU messages numbered as they are sent, each sensor numbering its own reports; accelerometer and gyroscope reports at their own rates with
their own timestamps and increasing sequence numbers, several packets per IMU
message; and, through DevicePacer, each message arriving when the device
would send it, so that frames and IMU are out of step. A device may be
unplugged (Device.disconnect) or restart, its clock and numbering beginning
again (restarted)."""

import collections
import copy
import datetime
import itertools
import random
import threading
import time as clock

import numpy as np

import depthai as dai


def duration(seconds):
    return datetime.timedelta(seconds=seconds)


class Named:
    def __init__(self, name):
        self.name = name


class Message:
    """Any timed device message."""

    def __init__(self, time, sequence=0):
        self.time, self.sequence = time, sequence

    def getTimestampDevice(self):
        return duration(self.time)

    def getSequenceNum(self):
        return self.sequence


class Image(Message):
    """An image or depth message; `pixels` a uint8 array (depth: uint16,
    handed out as its bytes, as DepthAI does)."""

    def __init__(self, time, pixels, exposure=0.004, type_name=None, sequence=0):
        super().__init__(time, sequence)
        pixels = np.ascontiguousarray(pixels)
        self.height, self.width = pixels.shape[:2]
        if type_name is None:
            type_name = "RAW16" if pixels.dtype == np.uint16 else "RAW8"
        self.type = Named(type_name)
        self.data = pixels.reshape(-1).view(np.uint8)
        self.exposure = exposure

    def getExposureTime(self):
        return duration(self.exposure)

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getType(self):
        return self.type

    def getData(self):
        return self.data


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


class Feature:
    def __init__(self, feature_id, x, y):
        self.id, self.position = feature_id, Point(x, y)


class TrackedFeatures(Message):
    def __init__(self, time, features=(), sequence=0):
        super().__init__(time, sequence)
        self.trackedFeatures = [Feature(i, x, y) for i, x, y in features]


# Sequence numbers of reports made without one: each sensor numbers its own
# reports, increasing across messages.
_report_numbers = {"acc": itertools.count(), "gyro": itertools.count()}


class Report(Message):
    def __init__(self, time, x, y, z, sequence=None, sensor="acc"):
        super().__init__(time, next(_report_numbers[sensor]) if sequence is None else sequence)
        self.x, self.y, self.z = x, y, z


class Packet:
    def __init__(self, acc_time, acc, gyro_time, gyro):
        self.acceleroMeter = Report(acc_time, *acc, sensor="acc")
        self.gyroscope = Report(gyro_time, *gyro, sensor="gyro")

    @classmethod
    def of(cls, acc_report, gyro_report):
        packet = cls.__new__(cls)
        packet.acceleroMeter, packet.gyroscope = acc_report, gyro_report
        return packet


def imu_packets(acc, gyro):
    """Packets as the IMU node makes them with its two sensors at their own
    rates: one per report of the faster sensor, each with the newest report
    of the other, which repeats (same sequence number and time) while it has
    none newer. `acc` and `gyro`: (time, (x, y, z)) in time order."""
    acc_reports = [Report(t, *v, sequence=i) for i, (t, v) in enumerate(acc)]
    gyro_reports = [Report(t, *v, sequence=i) for i, (t, v) in enumerate(gyro)]
    acc_leads = len(acc_reports) >= len(gyro_reports)
    lead, other = (acc_reports, gyro_reports) if acc_leads else (gyro_reports, acc_reports)
    packets, j = [], -1
    for report in lead:
        while j + 1 < len(other) and other[j + 1].time <= report.time:
            j += 1
        if j >= 0:
            pair = (report, other[j]) if acc_leads else (other[j], report)
            packets.append(Packet.of(*pair))
    return packets


class ImuMessage:
    """`sequence` None: numbered by the queue it is sent into, as the device
    numbers the messages it sends."""

    def __init__(self, packets, sequence=None):
        self.packets = list(packets)
        self.sequence = sequence

    def getSequenceNum(self):
        return self.sequence


def imu_message(samples):
    """One IMU message of (time, acc, gyro) samples."""
    return ImuMessage(Packet(t, acc, t, gyro) for t, acc, gyro in samples)


class OutputQueue:
    """Never blocks: get() after has() returns at once. Thread-safe, so a test
    may keep feeding it while a session drains it. Holds at most `max_size`
    messages (once the session has opened it): a push into a full queue
    drops the oldest, as a non-blocking device queue does."""

    def __init__(self, name, max_size):
        self.name, self.max_size = name, max_size
        self.messages = collections.deque()
        self.lock = threading.Lock()
        self.taken = 0
        self.dropped = 0
        self.sent = 0

    def disconnect(self, error):
        """From now on has() and get() raise `error`, as DepthAI's queues do
        once the device is gone."""
        def gone(*args):
            raise error
        self.has = self.get = gone

    def push(self, message):
        with self.lock:
            if isinstance(message, ImuMessage) and message.sequence is None:
                message.sequence = self.sent
            self.sent += 1
            if self.max_size == 0:  # as DepthAI's queue: nothing is kept
                self.dropped += 1
                return
            if self.max_size is not None and len(self.messages) >= self.max_size:
                self.messages.popleft()
                self.dropped += 1
            self.messages.append(message)

    def has(self):
        with self.lock:
            return bool(self.messages)

    def get(self):
        with self.lock:
            self.taken += 1
            return self.messages.popleft()

    def empty(self):
        with self.lock:
            return not self.messages


class InputQueue:
    def __init__(self, name):
        self.name = name
        self.sent = []

    def send(self, message):
        self.sent.append(message)


def identity(n):
    return [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]


class Calibration:
    """A calibration handler: pinhole intrinsics scaled to the asked size,
    a 7.5 cm baseline (extrinsics in centimetres), identity rectification."""

    def __init__(self, board_name="DM9098", focal=0.7, color_coefficients=14, baseline_cm=-7.5):
        self.board_name = board_name
        self.focal = focal  # of the image width
        self.color_coefficients = color_coefficients
        self.baseline_cm = baseline_cm
        self.extrinsics = {}  # (from, to) -> 4 x 4, overrides

    def getCameraExtrinsics(self, source, target):
        key = (int(source), int(target))
        if key in self.extrinsics:
            return self.extrinsics[key]
        m = identity(4)
        if key == (int(dai.CameraBoardSocket.CAM_B), int(dai.CameraBoardSocket.CAM_C)):
            m[0][3] = self.baseline_cm
        return m

    def getCameraIntrinsics(self, socket, width, height):
        f = self.focal * width
        return [[f, 0.0, width / 2.0], [0.0, f, height / 2.0], [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        count = self.color_coefficients if int(socket) == int(dai.CameraBoardSocket.CAM_A) else 14
        return [0.0] * count

    def getStereoLeftRectificationRotation(self):
        return identity(3)

    def getStereoRightRectificationRotation(self):
        return identity(3)

    def eepromToJson(self):
        return {} if self.board_name is None else {"boardName": self.board_name}


def rigid_inverse(m):
    m = np.asarray(m, float)
    inverse = np.eye(4)
    inverse[:3, :3] = m[:3, :3].T
    inverse[:3, 3] = -m[:3, :3].T @ m[:3, 3]
    return inverse


class RenderedCalibration(Calibration):
    """The rendered rig as the device would report it: the recording's
    pinhole intrinsics, left-to-right extrinsics in centimetres."""

    def __init__(self, cameras):
        super().__init__(board_name="OAK-D-S2")
        left, right = (np.asarray(c["imuToCamera"], float) for c in cameras)
        left_to_right = right @ rigid_inverse(left)
        left_to_right[:3, 3] *= 100.0
        self.left_to_right = left_to_right.tolist()
        self.camera = cameras[0]

    def getCameraExtrinsics(self, source, target):
        if (int(source), int(target)) == (int(dai.CameraBoardSocket.CAM_B), int(dai.CameraBoardSocket.CAM_C)):
            return self.left_to_right
        return super().getCameraExtrinsics(source, target)

    def getCameraIntrinsics(self, socket, width, height):
        c = self.camera
        if int(socket) != int(dai.CameraBoardSocket.CAM_A):
            assert (width, height) == (c["imageWidth"], c["imageHeight"])
            return [[c["focalLengthX"], 0, c["principalPointX"]], [0, c["focalLengthY"], c["principalPointY"]],
                    [0, 0, 1]]
        return super().getCameraIntrinsics(socket, width, height)


class Device:
    """Output queues are made on first use by stream name and kept, so a
    test can script them before or after startSession."""

    def __init__(self, usb_speed=dai.UsbSpeed.SUPER, calibration=None,
                 cameras=(dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C)):
        self.usb_speed = usb_speed
        self.calibration = calibration or Calibration()
        self.cameras = list(cameras)
        self.outputs = {}
        self.inputs = {}
        self.usb_speed_calls = 0

    def queue(self, suffix):
        name = "kelvaro_" + suffix
        if name not in self.outputs:
            self.outputs[name] = OutputQueue(name, None)
        return self.outputs[name]

    def getOutputQueue(self, name, maxSize=30, blocking=True):
        assert blocking is False, "the session must never block the device"
        queue = self.outputs.setdefault(name, OutputQueue(name, maxSize))
        queue.max_size = maxSize
        return queue

    def disconnect(self):
        """The device is unplugged: every output queue raises on use."""
        for queue in self.outputs.values():
            queue.disconnect(RuntimeError(
                f"Communication exception - possible device error/misconfiguration. Original message "
                f"'Couldn't read data from stream: '{queue.name}' (X_LINK_ERROR)'"))

    def getInputQueue(self, name):
        return self.inputs.setdefault(name, InputQueue(name))

    def getUsbSpeed(self):
        self.usb_speed_calls += 1
        return self.usb_speed

    def readCalibration(self):
        return self.calibration

    def getConnectedCameras(self):
        return list(self.cameras)


def device_events(frames, packets, frame_latency=0.03, imu_latency=0.002, max_batch=15, seed=0):
    """When the device sends each message: (arrival device time, stream
    suffix, message), in arrival order. `frames`: (device time, {suffix:
    message}) per camera frame, sent `frame_latency` after capture (stereo
    processing). `packets`: IMU packets in time order, sent in messages of 1
    to `max_batch` packets (the device batches as the link allows), each
    `imu_latency` after its newest report. So IMU often arrives after the
    frames it covers, and the other way round."""
    events = []
    for t, messages in frames:
        for suffix, message in messages.items():
            events.append((t + frame_latency, suffix, message))
    batches = random.Random(seed)
    i = 0
    while i < len(packets):
        n = batches.randint(1, max_batch)
        batch = packets[i:i + n]
        i += n
        newest = max(max(p.acceleroMeter.time, p.gyroscope.time) for p in batch)
        events.append((newest + imu_latency, "imu", ImuMessage(batch)))
    events.sort(key=lambda e: e[0])
    return events


def restarted(events, at, down=1.0, clock=0.5, renumber=True):
    """`events` (from device_events) of a device that restarts at device time
    `at`, as a reconnect after a dropped USB link boots it again: it sends
    nothing for `down` seconds, then goes on with a clock that starts again at
    `clock` and, with `renumber`, every stream and sensor numbering its
    messages from 0 again. Arrival times (the pacer's) run on. With `clock`
    at + down and no renumbering, the device only stalled for `down` seconds."""
    resumed = at + down
    shift = clock - resumed
    first = {}  # stream or sensor -> its first sequence number after the restart
    copies = {}  # id of a report -> its copy (a slower sensor's report repeats)

    def moved(message, stream):
        new = copy.copy(message)
        new.time = message.time + shift
        if renumber:
            new.sequence = message.sequence - first.setdefault(stream, message.sequence)
        return new

    def report(old, sensor):
        if id(old) not in copies:
            copies[id(old)] = moved(old, sensor)
        return copies[id(old)]

    result, imu_messages = [], itertools.count()
    for arrival, suffix, message in events:
        if arrival < at:
            result.append((arrival, suffix, message))
        elif arrival >= resumed:
            if isinstance(message, ImuMessage):
                message = ImuMessage([Packet.of(report(p.acceleroMeter, "acc"), report(p.gyroscope, "gyro"))
                                      for p in message.packets],
                                     sequence=next(imu_messages) if renumber else None)
            else:
                message = moved(message, suffix)
            result.append((arrival, suffix, message))
    return result


class DevicePacer(threading.Thread):
    """Pushes `events` (from device_events) into a Device's output queues at
    their arrival times: device time runs `speed` times as fast as the wall
    clock. `hold(device_time)`, when given, stops the device clock while it
    returns true: a test's allowance for a machine slower than the device,
    which a real device does not make (it drops the oldest messages)."""

    def __init__(self, device, events, speed=1.0, hold=None):
        super().__init__(daemon=True)
        self.device, self.events, self.speed, self.hold = device, events, speed, hold
        self.stopping = threading.Event()
        self.pushed = 0

    def stop(self):
        self.stopping.set()
        self.join(10)

    def run(self):
        device_time = self.events[0][0] if self.events else 0.0
        last = clock.monotonic()
        i = 0
        while i < len(self.events) and not self.stopping.is_set():
            now = clock.monotonic()
            if not (self.hold and self.hold(device_time)):
                device_time += (now - last) * self.speed
            last = now
            while i < len(self.events) and self.events[i][0] <= device_time:
                _, suffix, message = self.events[i]
                self.device.queue(suffix).push(message)
                self.pushed += 1
                i += 1
            clock.sleep(0.001)


class SessionReader(threading.Thread):
    """Reads a session's outputs with waitForOutput until it fails (as it
    does when the session is closed): (time, status, x, y, z) per output in
    `outputs`, the failure texts in `failures`, the `keep`-th output object
    itself in `kept`, and when the newest output came (monotonic clock) in
    `last_arrival`."""

    def __init__(self, session, keep=None):
        super().__init__()
        self.session, self.keep = session, keep
        self.outputs, self.failures, self.kept = [], [], []
        self.last_arrival = clock.monotonic()

    def run(self):
        while True:
            try:
                output = self.session.waitForOutput()
            except RuntimeError as failure:
                self.failures.append(str(failure))
                return
            p = output.pose.position
            self.outputs.append((output.pose.time, output.status, p.x, p.y, p.z))
            self.last_arrival = clock.monotonic()
            if len(self.outputs) == self.keep:
                self.kept.append(output)
