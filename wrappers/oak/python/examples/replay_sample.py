#!/usr/bin/env python3
"""Replays a recording folder with kelvaro.Replay and evaluates the result.

Prints the tracking status over time, the absolute trajectory error (ATE
RMSE after SE3 alignment) against the folder's ``groundtruth.tum`` and the
processing speed; writes the estimated trajectory in TUM format and a top-view
PNG plot of the estimated and true trajectories.

    python replay_sample.py RECORDING_FOLDER [--output-dir DIR] [--speed S]
"""

import argparse
import json
import pathlib
import sys
import threading
import time

import numpy as np

import kelvaro

# Estimated and true poses closer than this in time are compared.
MAX_TIME_DIFFERENCE = 0.002  # seconds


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


def write_tum(path, rows):
    with open(path, "w") as out:
        for row in rows:
            out.write(" ".join(f"{v:.9f}" for v in row) + "\n")


def associate(estimated_times, true_times, max_difference=MAX_TIME_DIFFERENCE):
    """Index pairs (estimated, true) of the nearest true time within the limit."""
    pairs = []
    if len(true_times) == 0:
        return pairs
    order = np.argsort(true_times)
    sorted_times = true_times[order]
    for i, t in enumerate(estimated_times):
        k = np.searchsorted(sorted_times, t)
        best = None
        for j in (k - 1, k):
            if 0 <= j < len(sorted_times) and (best is None or abs(sorted_times[j] - t) < abs(sorted_times[best] - t)):
                best = j
        if best is not None and abs(sorted_times[best] - t) <= max_difference:
            pairs.append((i, order[best]))
    return pairs


def align_se3(source, target):
    """Rotation R and translation t minimising |R source + t - target| (rows are points)."""
    source = np.asarray(source, dtype=float)
    target = np.asarray(target, dtype=float)
    if len(source) < 3:
        raise ValueError("need at least three matched positions to align")
    source_mean = source.mean(axis=0)
    target_mean = target.mean(axis=0)
    covariance = (target - target_mean).T @ (source - source_mean)
    u, _, vt = np.linalg.svd(covariance)
    d = np.diag([1.0, 1.0, np.sign(np.linalg.det(u @ vt))])
    rotation = u @ d @ vt
    translation = target_mean - rotation @ source_mean
    return rotation, translation


def ate_rmse(estimated, truth):
    """ATE RMSE after SE3 alignment; also the aligned estimate and the matched truth.

    `estimated` and `truth` are TUM rows (time, x, y, z, ...).
    """
    pairs = associate(estimated[:, 0], truth[:, 0])
    if len(pairs) < 3:
        raise ValueError(f"only {len(pairs)} estimated poses match ground-truth times")
    est = np.array([estimated[i, 1:4] for i, _ in pairs])
    ref = np.array([truth[j, 1:4] for _, j in pairs])
    rotation, translation = align_se3(est, ref)
    aligned = est @ rotation.T + translation
    errors = np.linalg.norm(aligned - ref, axis=1)
    return float(np.sqrt(np.mean(errors**2))), aligned, ref


def count_frames(folder):
    frames = 0
    first = last = None
    with open(pathlib.Path(folder) / "data.jsonl") as data:
        for line in data:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            t = record.get("time")
            if isinstance(t, (int, float)):
                first = t if first is None else min(first, t)
                last = t if last is None else max(last, t)
            if "frames" in record:
                frames += 1
    duration = (last - first) if first is not None else 0.0
    return frames, duration


def status_timeline(rows, step=0.5):
    """Lines of "time status" every `step` seconds of data time and at each change."""
    lines = []
    previous = None
    next_time = None
    for t, status in rows:
        if status != previous or next_time is None or t >= next_time:
            lines.append(f"  t = {t:7.3f} s  {status.name}")
            next_time = t + step
            previous = status
    return lines


def plot_top_view(path, aligned, truth):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6, 6))
    axes.plot(truth[:, 0], truth[:, 1], "-", color="black", label="ground truth")
    axes.plot(aligned[:, 0], aligned[:, 1], "--", color="tab:red", label="estimate (SE3-aligned)")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title("Trajectory, top view")
    axes.axis("equal")
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", help="recording folder (data.jsonl, calibration.json, groundtruth.tum)")
    parser.add_argument("--output-dir", default=None, help="where to write the trajectory and the plot "
                        "(default: the recording folder)")
    parser.add_argument("--speed", type=float, default=-1.0, help="playback speed, -1 for unlimited (default)")
    args = parser.parse_args(argv)

    folder = pathlib.Path(args.folder)
    output_dir = pathlib.Path(args.output_dir) if args.output_dir else folder
    output_dir.mkdir(parents=True, exist_ok=True)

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

    replay = kelvaro.Replay(str(folder))
    replay.setPlaybackSpeed(args.speed)
    replay.setOutputCallback(on_output)
    start = time.perf_counter()
    replay.runReplay()
    replay.close()
    wall = time.perf_counter() - start

    frames, duration = count_frames(folder)
    print(f"Replayed {folder}: {frames} frames, {duration:.2f} s of data, {len(statuses)} outputs")
    print("Tracking status over time:")
    for line in status_timeline(statuses):
        print(line)
    if not estimates:
        print("No TRACKING outputs: nothing to evaluate", file=sys.stderr)
        return 1

    estimated = np.array(sorted(estimates), dtype=float)
    trajectory_path = output_dir / "trajectory.tum"
    write_tum(trajectory_path, estimated)

    truth = read_tum(folder / "groundtruth.tum")
    rmse, aligned, matched_truth = ate_rmse(estimated, truth)
    tracking = sum(1 for _, s in statuses if s == kelvaro.TrackingStatus.TRACKING)
    print(f"Tracking: {tracking} of {len(statuses)} outputs TRACKING")
    print(f"Trajectory error: ATE RMSE {rmse * 100:.2f} cm after SE3 alignment ({len(aligned)} poses)")
    print(f"Processing speed: {frames / wall:.1f} frames per second, real-time factor {duration / wall:.2f}x "
          f"({wall:.2f} s wall time)")

    plot_path = output_dir / "trajectory_top_view.png"
    plot_top_view(plot_path, aligned, matched_truth)
    print(f"Wrote {trajectory_path} (TUM: time tx ty tz qx qy qz qw) and {plot_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
