# SPDX-License-Identifier: MIT
"""What the module's tests share: velmora-batch, run the way a user runs it."""

import os
import pathlib
import subprocess

import pytest

BATCH = pathlib.Path(os.environ.get("VELMORA_BATCH", "build/batch/velmora-batch"))
SOURCE = pathlib.Path(os.environ.get("VELMORA_SOURCE", pathlib.Path(__file__).resolve().parents[2]))


def run_batch(*args, cwd=None, check=True):
    """velmora-batch with `args`; the finished process (stdout, stderr, returncode)."""
    done = subprocess.run([BATCH, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)
    if check and done.returncode != 0:
        raise AssertionError(f"velmora-batch {' '.join(map(str, args))} failed: {done.stderr}")
    return done


@pytest.fixture
def batch():
    return run_batch
