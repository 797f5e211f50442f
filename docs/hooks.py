"""MkDocs hooks: the executed examples import `docs_support` from this
folder and draw with matplotlib's file-only backend."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def on_startup(command, dirty):
    os.environ["MPLBACKEND"] = "Agg"
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
