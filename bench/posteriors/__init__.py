"""Real posteriors with hand-written gradients, and a side-by-side NUTS
benchmark over them (run.py)."""
