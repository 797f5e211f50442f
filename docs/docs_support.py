"""Helpers for the examples that the documentation runs while it is built."""
import base64
import io
import os
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def quiet_arviz():
    """ArviZ, imported without the notices it may print on import."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import arviz
    return arviz


def show(fig=None, alt="figure"):
    """A matplotlib figure as an inline PNG image, as HTML for a block run
    with html="1" to print; closes the figure."""
    fig = plt.gcf() if fig is None else fig
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a layout that cannot be tightened stays as it is
        fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=96, bbox_inches="tight")
    plt.close(fig)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    return '<img alt="%s" src="data:image/png;base64,%s">' % (alt, data)






def ess(draws):
    """ArviZ's bulk ESS of each column of one chain's draws."""
    import numpy as np

    az = quiet_arviz()
    return np.array([float(az.ess(draws[None, :, j])) for j in range(draws.shape[1])])


def markdown_tables(text):
    """The Markdown tables in `text`, each as (header, rows) of stripped cells."""
    tables, current = [], []
    for line in text.splitlines() + [""]:
        if line.strip().startswith("|"):
            current.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif current:
            if len(current) >= 2 and set("".join(current[1])) <= set("-: "):
                tables.append((current[0], current[2:]))
            current = []
    return tables






def run_table(runs):
    """A Markdown table of runs: (label, draws, acceptance rate, calls)."""
    lines = ["| run | acceptance | mean | sd | ESS x[0] | ESS x[1] | calls | ESS per 1000 calls |",
             "|---|---:|---|---|---:|---:|---:|---:|"]
    for label, draws, rate, calls in runs:
        e = ess(draws)
        lines.append("| %s | %.2f | %s | %s | %.0f | %.0f | %d | %.1f |" % (
            label, rate, ", ".join("%.2f" % m for m in draws.mean(axis=0)),
            ", ".join("%.2f" % s for s in draws.std(axis=0, ddof=1)), e[0], e[1], calls,
            1000.0 * e.min() / calls))
    return "\n".join(lines)


def scatter_panels(runs, cov, alt):
    """Side-by-side scatter plots of 2-D draws over the target's contours."""
    import numpy as np

    cov = np.asarray(cov, dtype=float)
    prec = np.linalg.inv(cov)
    sd = np.sqrt(np.diag(cov))
    gx = np.linspace(-4 * sd[0], 4 * sd[0], 200)
    gy = np.linspace(-4 * sd[1], 4 * sd[1], 200)
    X, Y = np.meshgrid(gx, gy)
    Z = -0.5 * (prec[0, 0] * X**2 + 2 * prec[0, 1] * X * Y + prec[1, 1] * Y**2)
    fig, axes = plt.subplots(1, len(runs), figsize=(4.2 * len(runs), 3.6), sharey=True)
    for ax, (label, draws, *_rest) in zip(np.atleast_1d(axes), runs):
        ax.contour(X, Y, Z, levels=[-4.5, -2, -0.5], colors="0.5")
        ax.plot(draws[:500, 0], draws[:500, 1], "-", lw=0.5, color="C0", alpha=0.6)
        ax.plot(draws[:500, 0], draws[:500, 1], ".", ms=2, color="C0")
        ax.set_title(label, fontsize=9)
        ax.set_xlabel("x[0]")
    np.atleast_1d(axes)[0].set_ylabel("x[1]")
    fig.suptitle("the first 500 draws of each run", fontsize=9)
    return show(fig, alt)
