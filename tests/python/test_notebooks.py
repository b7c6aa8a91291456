# SPDX-License-Identifier: MIT
"""The notebooks of examples/python, run top to bottom on a real Jupyter kernel: no
cell fails, and what they show is velmora-batch's for the options they teach.

The kernel is this very python3 (sys.executable) with the module these tests import,
from a kernel description (kernel.json) written into a temporary JUPYTER_PATH, so that neither the kernels
nor the Jupyter and IPython settings of whoever runs the tests take part. Each
notebook runs in a temporary working folder. After its own cells a last cell, added
here, prints what the notebook made (its variables and figures) for the checks.
"""

import json
import pathlib
import re
import sys
import time

import nbformat
import pandas as pd
import pytest
from jupyter_client.utils import run_sync
from nbclient import NotebookClient
from nbclient.exceptions import CellExecutionError, CellTimeoutError
from nbformat.v4 import new_code_cell, new_notebook

import velmora
from conftest import SOURCE, run_batch

NOTEBOOKS = SOURCE / "examples" / "python"
KERNEL = "velmora-tests"
MARK = "velmora-inspect: "
# Seconds a cell may take: a safety net for a hung kernel, far above what the cells
# need, never a measure of speed.
CELL_TIMEOUT = 300


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A kernel description of our own and a working folder for the notebook."""
    jupyter = tmp_path / "jupyter"
    kernel_dir = jupyter / "kernels" / KERNEL
    kernel_dir.mkdir(parents=True)
    module_home = pathlib.Path(velmora.__file__).resolve().parents[1]
    (kernel_dir / "kernel.json").write_text(json.dumps({
        # -Xfrozen_modules=off: without it the debugger ipykernel carries prints a
        # warning into every run.
        "argv": [sys.executable, "-Xfrozen_modules=off", "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3 (velmora tests)",
        "language": "python",
        "env": {
            "PYTHONPATH": str(module_home),
            # Figures stay in pyplot, where the last cell finds them; the inline
            # backend would show and close them.
            "MPLBACKEND": "Agg",
            "IPYTHONDIR": str(tmp_path / "ipython"),
        },
    }))
    monkeypatch.setenv("JUPYTER_PATH", str(jupyter))
    # Not the user's: kernels (data), settings (config) and connection files (runtime).
    for name in ("DATA", "CONFIG", "RUNTIME"):
        monkeypatch.setenv(f"JUPYTER_{name}_DIR", str(tmp_path / name.lower()))
    work = tmp_path / "work"
    work.mkdir()
    return work


def execute(notebook, workdir, timeout_of=lambda cell: CELL_TIMEOUT):
    """Runs every cell of `notebook` (in place) on the test kernel in `workdir`;
    raises CellExecutionError for a cell that fails, CellTimeoutError for one that
    takes longer than timeout_of(cell) seconds. The kernel is shut down either way."""
    client = NotebookClient(notebook, kernel_name=KERNEL, timeout_func=timeout_of, startup_timeout=120,
                            resources={"metadata": {"path": str(workdir)}})
    try:
        client.execute()
    finally:
        # nbclient stops its kernel on the way out; this is for a failure before it
        # got that far, which would leave the kernel running.
        km = client.km
        if km is not None and run_sync(km.is_alive)():
            run_sync(km.shutdown_kernel)(now=True)
    return notebook


def read_notebook(name):
    return nbformat.read(NOTEBOOKS / f"{name}.ipynb", as_version=4)


def inspect(notebook, source):
    """Appends a cell that prints MARK and the JSON that `source` leaves in `seen`."""
    notebook.cells.append(new_code_cell(
        "import json as _json\nimport matplotlib.pyplot as _plt\n" + source
        + f"\nprint({MARK!r} + _json.dumps(seen))"))


def inspected(notebook):
    for output in notebook.cells[-1].outputs:
        if output.output_type == "stream" and output.text.startswith(MARK):
            return json.loads(output.text[len(MARK):])
    raise AssertionError(f"the inspecting cell printed nothing: {notebook.cells[-1].outputs}")


@pytest.mark.parametrize("name", ["lesson", "atlas"])
def test_notebooks_are_stored_clean(name):
    notebook = read_notebook(name)
    nbformat.validate(notebook)
    assert notebook.nbformat == 4
    assert notebook.metadata.kernelspec.name == "python3"
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert code, "a notebook without code"
    for cell in code:
        assert cell.outputs == [] and cell.execution_count is None, cell.source[:60]


LESSON = ["--population", "C=5,D=10,TT=10", "--games", "100000", "--evolve", "--replicates", "8",
          "--seed", "2026"]


def test_the_lesson_answers_as_velmora_batch(workdir, tmp_path):
    notebook = read_notebook("lesson")
    inspect(notebook, """
figures = [_plt.figure(n) for n in _plt.get_fignums()]
lines = {line.get_label(): [float(line.get_xdata()[-1]), float(line.get_ydata()[-1])]
         for line in figures[0].axes[0].get_lines()}
seen = {"final": final.reset_index().to_dict("list"), "wins": wins, "figures": len(figures),
        "lines": lines, "simulated": sim.games}
""")
    execute(notebook, workdir)
    seen = inspected(notebook)

    batch = tmp_path / "batch"
    batch.mkdir()
    run_batch(*LESSON, "--csv", "lesson.csv", "--summary", "summary.csv", cwd=batch)
    # The file the notebook says is velmora-batch's, byte for byte.
    assert (workdir / "lesson.csv").read_bytes() == (batch / "lesson.csv").read_bytes()

    rows = pd.read_csv(batch / "lesson.csv")
    ends = rows[rows["games"] == 100000].set_index("replicate")
    final = pd.DataFrame(seen["final"]).set_index("replicate")
    assert list(final.index) == list(range(8))
    assert final["seed"].tolist() == ends["seed"].tolist()
    for letter in velmora.LETTERS:
        assert final[letter].tolist() == ends[f"count_{letter}"].tolist(), letter
    counts = ends[[f"count_{letter}" for letter in velmora.LETTERS]]
    most = counts.eq(counts.max(axis=1), axis=0)
    assert final["most_numerous"].tolist() == [
        "+".join(l for l in velmora.LETTERS if most.loc[r, f"count_{l}"]) for r in ends.index]
    summary = pd.read_csv(batch / "summary.csv")
    assert seen["wins"] == most["count_TT"].sum() == summary["most_numerous_TT"].iloc[0]

    # The watched run is replicate 0: its chart ends at that replicate's counts.
    assert seen["simulated"] == 100000
    assert seen["figures"] == 2
    shown = {velmora.NAMES[l]: ends.loc[0, f"count_{l}"] for l in velmora.LETTERS}
    assert seen["lines"], "the counts chart has no lines"
    for label, (games, agents) in seen["lines"].items():
        assert games == 100000 and agents == shown[label], label

    # The conclusion's figures are the experiment's.
    text = " ".join(cell.source for cell in notebook.cells if cell.cell_type == "markdown")
    text = re.sub(r"\s+", " ", text)
    claim = re.search(r"Defect ends most numerous in (\d+) and tit for tat in (\d+)", text)
    assert claim, "the lesson's conclusion is gone"
    assert [int(n) for n in claim.groups()] == [summary["most_numerous_D"].iloc[0], seen["wins"]]
    assert f"highest mean share, {summary['share_mean_TT'].iloc[0]:.2f}" in text


ATLAS_FACE = ["--population-grid", "1", "--grid-letters", "C,D,TT", "--memory", "local,global", "--evolve", "on",
              "--games", "10000", "--every", "5000", "--window", "5000", "--replicates", "2", "--seed", "1"]


def test_the_atlas_face_is_velmora_batchs(workdir, tmp_path):
    notebook = read_notebook("atlas")
    inspect(notebook, """
face.to_summary("face-summary.csv")
diff.to_csv("diff.csv", index=False)
seen = []
for number in _plt.get_fignums():
    ax = _plt.figure(number).axes[0]
    gids = [str(patch.get_gid()) for patch in ax.patches]
    seen.append({"cells": sum(g.startswith("cell:") for g in gids),
                 "missing": sum(g.startswith("missing:") for g in gids)})
""")
    execute(notebook, workdir)
    figures = inspected(notebook)

    batch = tmp_path / "batch"
    batch.mkdir()
    run_batch(*ATLAS_FACE, "--summary", "summary.csv", cwd=batch)
    assert (workdir / "face-summary.csv").read_bytes() == (batch / "summary.csv").read_bytes()

    # The difference drawn is Global - Local of the program's summary, population by
    # population.
    summary = pd.read_csv(batch / "summary.csv")
    keys = [f"start_{letter}" for letter in velmora.LETTERS]
    local = summary[summary["memory"] == "local"].set_index(keys)["window_share_mean"]
    glob = summary[summary["memory"] == "global"].set_index(keys)["window_share_mean"]
    diff = pd.read_csv(workdir / "diff.csv").set_index(keys)["global - local"]
    assert len(diff) == 351
    expected = (glob - local).reindex(diff.index)
    assert not expected.isna().any()
    pd.testing.assert_series_equal(diff, expected, check_names=False, atol=1e-9)

    # Two triangles, the face and the difference, every population drawn.
    assert figures == [{"cells": 351, "missing": 0}, {"cells": 351, "missing": 0}]


@pytest.mark.parametrize(
    "failing, error",
    [
        ("raise ValueError('a cell that fails')", CellExecutionError),
        ("import time\ntime.sleep(600)", CellTimeoutError),
    ],
)
def test_the_kernel_is_ours_and_is_stopped_when_a_cell_fails(failing, error, workdir):
    notebook = new_notebook(cells=[
        new_code_cell(
            "import json, os, sys, matplotlib, velmora\n"
            "json.dump({'pid': os.getpid(), 'executable': sys.executable, 'velmora': velmora.__file__,\n"
            "           'backend': matplotlib.get_backend(), 'cwd': os.getcwd()}, open('kernel.json', 'w'))"),
        new_code_cell(failing, metadata={"failing": True}),
        new_code_cell("open('after.txt', 'w').write('a cell after the failure ran')"),
    ])
    with pytest.raises(error):
        # Only the failing cell has a short time.
        execute(notebook, workdir, timeout_of=lambda cell: 3 if cell.metadata.get("failing") else CELL_TIMEOUT)
    kernel = json.loads((workdir / "kernel.json").read_text())
    assert kernel["executable"] == sys.executable
    assert kernel["velmora"] == velmora.__file__
    assert kernel["backend"].lower() == "agg"
    assert kernel["cwd"] == str(workdir)
    assert not (workdir / "after.txt").exists()
    # Shut down: gone, or at most a zombie waiting to be reaped, soon after execute
    # returns (the wait is a safety net, not a measure).
    deadline = time.monotonic() + 30
    while running(kernel["pid"]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not running(kernel["pid"]), "the kernel is still running"


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            # The state follows the command's parenthesised name.
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
