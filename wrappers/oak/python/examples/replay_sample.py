#!/usr/bin/env python3
"""Replays a recording folder with kelvaro.Replay and evaluates the result.

Prints progress while it runs (at most once a second), the tracking status
over time as segments, the processing speed and, when the folder has a
``groundtruth.tum``, the absolute trajectory error (ATE RMSE after SE3
alignment, computed with evo); writes the estimated trajectory in TUM format
and a top-view PNG plot.

    python replay_sample.py RECORDING_FOLDER [--output-dir DIR] [--speed S]

The output folder defaults to ``kelvaro_output/<recording name>`` in the
current directory, never the recording folder itself.
"""

import argparse
import json
import os
import pathlib
import sys
import threading
import time

import numpy as np

import kelvaro

# Estimated and true poses closer than this in time are compared.
MAX_TIME_DIFFERENCE = 0.002  # seconds
PROGRESS_INTERVAL = 1.0  # seconds of wall time between progress lines


def read_tum(path):
    """Rows of (time, x, y, z, qx, qy, qz, qw) from a TUM trajectory file."""
    rows = []
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        values = [float(v) for v in line.split()]
        if len(values) != 8:
            raise ValueError(f"{path}: expected 8 numbers per line, got {len(values)}")
        rows.append(values)
    return np.array(rows, dtype=float).reshape(-1, 8)


def _staging_path(path):
    path = pathlib.Path(path)
    return path.with_name(f".{path.name}.{os.getpid()}.tmp")


def write_tum(path, rows):
    # Written beside it and renamed: a run that fails or is killed midway
    # leaves the earlier file whole, never a cut trajectory.
    staging = _staging_path(path)
    try:
        with open(staging, "w") as out:
            for row in rows:
                out.write(" ".join(f"{v:.9f}" for v in row) + "\n")
        os.replace(staging, path)
    finally:
        if staging.exists():
            staging.unlink()


def _evo_trajectory(rows):
    from evo.core.trajectory import PoseTrajectory3D

    rows = np.asarray(rows, dtype=float)
    # evo wants quaternions scalar first (w, x, y, z); TUM rows store w last.
    return PoseTrajectory3D(positions_xyz=rows[:, 1:4], orientations_quat_wxyz=rows[:, [7, 4, 5, 6]],
                            timestamps=rows[:, 0])


def ate_rmse(estimated, truth, max_difference=MAX_TIME_DIFFERENCE):
    """ATE RMSE (metres) after SE3 alignment, with evo, as ``evo_ape tum --align`` computes it.

    `estimated` and `truth` are TUM rows (time, x, y, z, qx, qy, qz, qw). Also
    returns the aligned estimated positions and the matched true positions.
    """
    from evo.core import metrics, sync

    reference, estimate = sync.associate_trajectories(_evo_trajectory(truth), _evo_trajectory(estimated),
                                                      max_diff=max_difference)
    if reference.num_poses < 3:
        raise ValueError(f"only {reference.num_poses} estimated poses match ground-truth times")
    estimate.align(reference, correct_scale=False)
    ape = metrics.APE(metrics.PoseRelation.translation_part)
    ape.process_data((reference, estimate))
    return float(ape.get_statistic(metrics.StatisticsType.rmse)), estimate.positions_xyz, reference.positions_xyz


def scan_recording(folder):
    """Frame count, first and last data time of a recording's data.jsonl."""
    frames = 0
    first = last = None
    with open(pathlib.Path(folder) / "data.jsonl", "rb") as data:
        for line in data:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if not isinstance(record, dict):
                continue
            t = record.get("time")
            if isinstance(t, (int, float)):
                first = t if first is None else min(first, t)
                last = t if last is None else max(last, t)
            if "frames" in record:
                frames += 1
    return frames, (first or 0.0), (last or 0.0)


def status_segments(rows):
    """Lines "  0.35-7.98 s TRACKING (230 outputs)", one per run of equal status."""
    segments = []
    for t, status in rows:
        if segments and segments[-1][2] == status:
            segments[-1][1] = t
            segments[-1][3] += 1
        else:
            segments.append([t, t, status, 1])
    return [f"  {start:.2f}-{end:.2f} s {status.name} ({count} output{'s' if count != 1 else ''})"
            for start, end, status, count in segments]


class Progress:
    """A progress line at most once per `interval` seconds of wall time."""

    def __init__(self, first_time, last_time, interval=PROGRESS_INTERVAL, out=sys.stdout):
        self.first_time = first_time
        self.span = max(last_time - first_time, 1e-9)
        self.interval = interval
        self.out = out
        self.start = time.perf_counter()
        self.last_print = self.start
        self.outputs = 0

    def update(self, data_time):
        self.outputs += 1
        now = time.perf_counter()
        if now - self.last_print < self.interval:
            return
        self.last_print = now
        done = min(max((data_time - self.first_time) / self.span, 0.0), 1.0)
        rate = self.outputs / (now - self.start)
        print(f"  data time {data_time - self.first_time:7.2f} s ({100 * done:3.0f}% of the recording), "
              f"{rate:6.1f} frames per second", file=self.out, flush=True)


def plot_top_view(path, estimated, truth=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6, 6))
    if truth is not None:
        axes.plot(truth[:, 0], truth[:, 1], "-", color="black", label="ground truth")
        axes.plot(estimated[:, 0], estimated[:, 1], "--", color="tab:red", label="estimate (SE3-aligned)")
    else:
        axes.plot(estimated[:, 0], estimated[:, 1], "-", color="tab:red", label="estimate")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title("Trajectory, top view")
    axes.axis("equal")
    axes.legend()
    figure.tight_layout()
    staging = _staging_path(path)
    try:
        figure.savefig(staging, dpi=100, format=pathlib.Path(path).suffix.lstrip(".") or "png")
        os.replace(staging, path)
    finally:
        plt.close(figure)
        if staging.exists():
            staging.unlink()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", help="recording folder (data.jsonl, calibration.json, videos; groundtruth.tum "
                        "optional)")
    parser.add_argument("--output-dir", default=None, help="where to write the trajectory and the plot "
                        "(default: kelvaro_output/<recording name> in the current directory)")
    parser.add_argument("--speed", type=float, default=-1.0, help="playback speed, -1 for unlimited (default)")
    args = parser.parse_args(argv)

    folder = pathlib.Path(args.folder)
    output_dir = (pathlib.Path(args.output_dir) if args.output_dir
                  else pathlib.Path("kelvaro_output") / folder.resolve().name)
    output_dir.mkdir(parents=True, exist_ok=True)

    frames, first_time, last_time = scan_recording(folder)
    print(f"Replaying {folder}: {frames} frames, {last_time - first_time:.2f} s of data")
    progress = Progress(first_time, last_time)
    lock = threading.Lock()
    estimates = []  # (time, x, y, z, qx, qy, qz, qw)
    statuses = []  # (time, TrackingStatus)

    def on_output(output):
        pose = output.pose
        p, q = pose.position, pose.orientation
        with lock:
            statuses.append((pose.time, output.status))
            if output.status == kelvaro.TrackingStatus.TRACKING:
                estimates.append((pose.time, p.x, p.y, p.z, q.x, q.y, q.z, q.w))
            progress.update(pose.time)

    start = time.perf_counter()
    with kelvaro.Replay(str(folder)) as replay:
        replay.setPlaybackSpeed(args.speed)
        replay.setOutputCallback(on_output)
        replay.runReplay()
    wall = time.perf_counter() - start

    duration = last_time - first_time
    print(f"Replayed {folder}: {frames} frames, {duration:.2f} s of data, {len(statuses)} outputs")
    print("Tracking status over time:")
    for line in status_segments(statuses):
        print(line)
    print(f"Processing speed: {frames / wall:.1f} frames per second, real-time factor {duration / wall:.2f}x "
          f"({wall:.2f} s wall time)")
    if not estimates:
        print("No TRACKING outputs: nothing to evaluate", file=sys.stderr)
        return 1

    estimated = np.array(sorted(estimates), dtype=float)
    trajectory_path = output_dir / "trajectory.tum"
    write_tum(trajectory_path, estimated)
    tracking = sum(1 for _, s in statuses if s == kelvaro.TrackingStatus.TRACKING)
    print(f"Tracking: {tracking} of {len(statuses)} outputs TRACKING")

    truth_path = folder / "groundtruth.tum"
    plot_path = output_dir / "trajectory_top_view.png"
    if truth_path.exists():
        rmse, aligned, matched_truth = ate_rmse(estimated, read_tum(truth_path))
        print(f"Trajectory error: ATE RMSE {rmse * 100:.2f} cm after SE3 alignment ({len(aligned)} poses, evo)")
        plot_top_view(plot_path, aligned, matched_truth)
    else:
        print(f"No {truth_path.name} in the recording: trajectory error skipped")
        plot_top_view(plot_path, estimated[:, 1:4])
    print(f"Wrote {trajectory_path} (TUM: time tx ty tz qx qy qz qw) and {plot_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
