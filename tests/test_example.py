"""examples/acquire.py runs as a user runs it after installing: in a fresh
interpreter, with nothing set up in the environment."""

import os
import queue
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from simctl import CHILD_LIMIT, CHILD_TIMEOUT, WAIT_LIMIT

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "acquire.py"


def user_environment():
    env = dict(os.environ)
    env.pop("QELT_ZAD_SKIP_AUTOINIT", None)
    env.pop("ZAD_LIBRARY", None)
    return env


def run_example(tmp_path, *args):
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *args],
        capture_output=True,
        text=True,
        env=user_environment(),
        cwd=tmp_path,
        timeout=CHILD_TIMEOUT,
    )


def test_acquire_example_runs_and_reports(tmp_path):
    result = run_example(tmp_path, "--seconds", "0.5")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout

    header = re.search(
        r"^MX-0001: 64 channels at (\d+) Hz, .* blocks of (\d+) scans \((\S+) ms\), 0.5 s$",
        out,
        re.M,
    )
    assert header, out
    rate, scan_count = int(header[1]), int(header[2])
    assert rate == 38400 and scan_count % 256 == 0
    assert header[3] == f"{1000 * scan_count / rate:.1f}"
    assert re.search(
        r"^scans/s: the average rate since the start; channel 1 carries the sample counter, "
        r"so the signal shown is channels 2 to 4 of 64$",
        out,
        re.M,
    )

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


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["--seconds", "-1"], "not a positive, finite number of seconds: '-1'"),
        (["--seconds", "0"], "not a positive, finite number of seconds: '0'"),
        (["--seconds", "inf"], "not a positive, finite number of seconds: 'inf'"),
        (["--seconds=-inf"], "not a positive, finite number of seconds: '-inf'"),
        (["--seconds", "nan"], "not a positive, finite number of seconds: 'nan'"),
        (["--seconds", "abc"], "not a number: 'abc'"),
    ],
    ids=["-1", "0", "inf", "-inf", "nan", "abc"],
)
def test_acquire_example_refuses_a_duration(tmp_path, args, complaint):
    result = run_example(tmp_path, *args)
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stdout == ""
    assert result.stderr == (
        "usage: acquire.py [-h] [--seconds SECONDS]\n"
        f"acquire.py: error: argument --seconds: {complaint}\n"
    )


BLOCK_LINE = re.compile(r" +(\d+) +(\d+) +\d+ .* ok")


def test_ctrl_c_ends_the_example_with_its_summary(tmp_path):
    stderr_path = tmp_path / "stderr"
    with open(stderr_path, "w") as stderr:
        process = subprocess.Popen(
            # A duration whose scan count overflows a float: it runs until stopped.
            [sys.executable, str(EXAMPLE), "--seconds", "1e308"],
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
            env={**user_environment(), "PYTHONUNBUFFERED": "1"},
            cwd=tmp_path,
            # A runner started in the background ignores SIGINT, and so would its
            # child: Python would install no handler and Ctrl-C would do nothing.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
    lines = queue.Queue()

    def read():
        with process.stdout:
            for line in process.stdout:
                lines.put(line.rstrip("\n"))
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    out = []
    try:
        # Ctrl-C once the first block has arrived.
        while not (out and BLOCK_LINE.fullmatch(out[-1])):
            out.append(lines.get(timeout=CHILD_LIMIT))
            assert out[-1] is not None, f"{out[:-1]}\n{stderr_path.read_text()}"
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=WAIT_LIMIT) == 130, f"{out}\n{stderr_path.read_text()}"
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=WAIT_LIMIT)
    reader.join(timeout=WAIT_LIMIT)
    while (line := lines.get(timeout=WAIT_LIMIT)) is not None:
        out.append(line)
    assert stderr_path.read_text() == ""

    # The header, the blocks, then the summary; the one-block form is skipped.
    header, _, _, *blocks, interrupted, received, ch2, ch3, ch4, counter = out
    scan_count = int(re.search(r"blocks of (\d+) scans", header)[1])
    numbers = [BLOCK_LINE.fullmatch(line) for line in blocks]
    assert all(numbers), out
    assert [int(n[1]) for n in numbers] == list(range(1, len(blocks) + 1))
    assert interrupted == "interrupted"
    received = re.fullmatch(
        r"scans received: (\d+) in \S+ s, \d+ scans/s \(rate 38400 Hz\)", received
    )
    # Ctrl-C may land in `more` after a block was counted and before its line.
    assert int(received[1]) // scan_count in (len(blocks), len(blocks) + 1)
    assert int(received[1]) % scan_count == 0
    for number, line in zip((2, 3, 4), (ch2, ch3, ch4)):
        assert re.fullmatch(rf"channel {number}: mean \S+ uV, rms \S+ uV", line)
    assert counter == "counter: no lost or repeated scan"
