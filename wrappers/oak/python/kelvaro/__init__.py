"""kelvaro: visual-inertial odometry and SLAM.

Everything lives in the native module ``kelvaro_native``; this package makes
it importable as ``kelvaro`` (classes report ``__module__`` "kelvaro" and the
submodules are ``kelvaro.mapping``, ``kelvaro.calibration`` and
``kelvaro.depthai``).

Replaying a recording folder::

    import kelvaro

    with kelvaro.Replay("recording") as replay:
        replay.setPlaybackSpeed(-1)  # as fast as possible; the default 1.0 is real time
        replay.setOutputCallback(lambda output: print(output.status, output.pose.position))
        replay.runReplay()

Callbacks run on the replay's own processing thread, one at a time, with the
interpreter lock held. Poses are those of the IMU in the world frame: z up
(against gravity), origin where tracking started, heading about z arbitrary
unless a compass or GNSS fixes it. Outputs and frames handed to Python own
their data and may be kept.
"""

import kelvaro_native as _native
from kelvaro_native import calibration, depthai, mapping  # noqa: F401

# The native module also holds pybind11's helper view types with names such
# as "ItemsView[str, str]"; only names a program can spell are exported.
__all__ = sorted(name for name in vars(_native) if name.isidentifier() and not name.startswith("_"))
globals().update({name: getattr(_native, name) for name in __all__})
