# SPDX-License-Identifier: MIT
"""Result's writers by velmora-batch's file rules: a symbolic link keeps its link and
its target gets the file, a FIFO or a device is written in place (and a failed write
there raises), and writers of one path in two threads each get a temporary of their
own, so the file ends as one of them, whole."""

import errno
import os
import stat
import subprocess
import threading

import pytest

import velmora

WRITERS = ["to_csv", "to_summary", "to_svg", "to_html"]
# An atlas page needs a sweep of three strategies; small enough to be quick, and the
# two seeds give every file different bytes.
OPTIONS = dict(population_grid=5, grid_letters="C,D,TT", games=200, replicates=2, progress=False)


@pytest.fixture(scope="module")
def results():
    return velmora.run(**OPTIONS, seed=1), velmora.run(**OPTIONS, seed=2)


def written(result, writer, folder):
    """The bytes `writer` puts into a plain new file."""
    path = folder / f"plain-{writer}"
    getattr(result, writer)(path)
    data = path.read_bytes()
    path.unlink()
    return data


@pytest.mark.parametrize("writer", WRITERS)
def test_a_symbolic_link_stays_and_its_target_gets_the_file(results, writer, tmp_path):
    (tmp_path / "links").mkdir()
    (tmp_path / "targets").mkdir()
    target = tmp_path / "targets" / "out"
    target.write_text("old\n")
    link = tmp_path / "links" / "out"
    link.symlink_to(os.path.join("..", "targets", "out"))
    expected = written(results[0], writer, tmp_path)

    getattr(results[0], writer)(link)

    assert link.is_symlink() and os.readlink(link) == os.path.join("..", "targets", "out")
    assert target.read_bytes() == expected
    # The temporary was made beside the target, and is gone.
    assert sorted(p.name for p in (tmp_path / "links").iterdir()) == ["out"]
    assert sorted(p.name for p in (tmp_path / "targets").iterdir()) == ["out"]


def test_a_symbolic_link_to_nothing_is_refused(results, tmp_path):
    link = tmp_path / "out.csv"
    link.symlink_to("missing.csv")
    with pytest.raises(FileNotFoundError):
        results[0].to_csv(link)
    assert link.is_symlink() and sorted(p.name for p in tmp_path.iterdir()) == ["out.csv"]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_fifo_is_written_in_place_for_its_reader(results, writer, tmp_path):
    expected = written(results[0], writer, tmp_path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    try:
        getattr(results[0], writer)(fifo)
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO was replaced by a file"
        out, _ = reader.communicate(timeout=120)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    assert reader.returncode == 0
    assert out == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo"]


@pytest.mark.parametrize("writer", WRITERS)
def test_two_threads_writing_one_path_leave_one_whole_file(results, writer, tmp_path):
    """Each thread writes a different result to the same path, released together, many
    times over: every call returns normally and the file is always exactly one of the
    two. With one temporary name for the process, one thread's rename took the other's
    file away (FileNotFoundError), or the two wrote into one temporary."""
    expected = {written(result, writer, tmp_path) for result in results}
    assert len(expected) == 2
    path = tmp_path / "out"
    for _ in range(20):
        start = threading.Barrier(2)
        failures = []

        def write(result):
            try:
                start.wait()
                getattr(result, writer)(path)
            except BaseException as error:  # noqa: B902  (reported below, whatever it is)
                failures.append(error)

        threads = [threading.Thread(target=write, args=(result,)) for result in results]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert path.read_bytes() in expected
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_full_device_raises_and_stays_a_device(results, writer):
    if not os.path.exists("/dev/full") or not stat.S_ISCHR(os.stat("/dev/full").st_mode):
        pytest.skip("no /dev/full here")
    device = os.stat("/dev/full")
    try:
        with pytest.raises(OSError) as raised:
            getattr(results[0], writer)("/dev/full")
        assert raised.value.errno == errno.ENOSPC
        assert raised.value.filename == "/dev/full"
    finally:
        # A writer that renamed a file onto the device (as root may) must not leave the
        # machine without it.
        now = os.lstat("/dev/full")
        if not stat.S_ISCHR(now.st_mode):
            os.remove("/dev/full")
            os.mknod("/dev/full", stat.S_IFCHR | 0o666, device.st_rdev)
            pytest.fail("/dev/full was replaced by a file (now put back)")
