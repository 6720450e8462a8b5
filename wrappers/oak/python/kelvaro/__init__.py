"""kelvaro: visual-inertial odometry and SLAM.

Everything lives in the native module ``kelvaro_native``; this package makes
it importable as ``kelvaro`` (classes report ``__module__`` "kelvaro" and the
submodules are ``kelvaro.mapping``, ``kelvaro.calibration`` and
``kelvaro.depthai``).
"""

from kelvaro_native import *  # noqa: F401,F403
from kelvaro_native import calibration, depthai, mapping  # noqa: F401
