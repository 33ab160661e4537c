"""examples/acquire.py runs as a user runs it after installing: in a fresh
interpreter, with nothing set up in the environment."""

import os
import re
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "acquire.py"


def test_acquire_example_runs_and_reports(tmp_path):
    env = dict(os.environ)
    env.pop("QELT_ZAD_SKIP_AUTOINIT", None)
    env.pop("ZAD_LIBRARY", None)
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--seconds", "0.5"],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=60,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout

    header = re.search(r"^MX-0001: 64 channels at (\d+) Hz, .* blocks of (\d+) scans", out, re.M)
    assert header, out
    rate, scan_count = int(header[1]), int(header[2])
    assert rate == 38400 and scan_count % 256 == 0

    blocks = re.findall(r"^ +(\d+) +(\d+) +\d+ .* ok$", out, re.M)
    assert [int(n) for n, _ in blocks] == list(range(1, len(blocks) + 1))
    received = int(re.search(r"^scans received: (\d+) in ", out, re.M)[1])
    assert received == len(blocks) * scan_count >= 0.5 * rate

    stats = re.findall(r"^channel (\d+): mean (\S+) uV, rms (\S+) uV$", out, re.M)
    assert [c for c, _, _ in stats] == ["2", "3", "4"]
    assert all(float(rms) > 0 for _, _, rms in stats)

    assert re.search(r"^counter: no lost or repeated scan$", out, re.M)
    assert re.search(
        rf"^one block, d\.GetData\({scan_count}\): {scan_count} scans x 64 values, "
        r"counter \d+\.\.\d+, no lost or repeated scan$",
        out,
        re.M,
    )
