"""A stand-in for an opened depthai.Device: scripted output queues (IMU
packets, images, depth, tracked features), a recording input queue, the USB
speed and a calibration handler, so that kelvaro.depthai sessions run without
a device. Enumeration values are the real DepthAI ones."""

import collections
import datetime
import threading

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


class Report(Message):
    def __init__(self, time, x, y, z):
        super().__init__(time)
        self.x, self.y, self.z = x, y, z


class Packet:
    def __init__(self, acc_time, acc, gyro_time, gyro):
        self.acceleroMeter = Report(acc_time, *acc)
        self.gyroscope = Report(gyro_time, *gyro)


class ImuMessage:
    def __init__(self, packets):
        self.packets = list(packets)


def imu_message(samples):
    """One IMU message of (time, acc, gyro) samples."""
    return ImuMessage(Packet(t, acc, t, gyro) for t, acc, gyro in samples)


class OutputQueue:
    """Never blocks: get() after has() returns at once. Thread-safe, so a test
    may keep feeding it while a session drains it."""

    def __init__(self, name, max_size):
        self.name, self.max_size = name, max_size
        self.messages = collections.deque()
        self.lock = threading.Lock()
        self.taken = 0

    def push(self, message):
        with self.lock:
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

    def getInputQueue(self, name):
        return self.inputs.setdefault(name, InputQueue(name))

    def getUsbSpeed(self):
        self.usb_speed_calls += 1
        return self.usb_speed

    def readCalibration(self):
        return self.calibration

    def getConnectedCameras(self):
        return list(self.cameras)
