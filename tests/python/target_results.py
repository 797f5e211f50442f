"""What a Python target may return, and what each return gives: the tables
that the module's classes and the chains' core are both held to, since both
call their targets through one adaptor."""
from decimal import Decimal
from fractions import Fraction

import numpy as np


class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class ArrayRaises:
    def __array__(self, dtype=None, copy=None):
        raise KeyboardInterrupt


class Stop(Exception):
    pass


# (label, result, outcome): outcome is None for a run that works, else
# (exception type, message pattern or None). The log densities are constants,
# the gradients the constant (-1, 2) in other forms; points have length 2.
LOG_DENSITY_RESULTS = [
    ("Fraction", Fraction(-1, 3), None),
    ("Decimal", Decimal("-0.5"), None),
    ("0-d array", np.array(-1.0), None),
    ("numpy int", np.int32(-2), None),
    ("1-element array", np.array([-1.0]),
     (TypeError, r"^log_density must return a number, got float64 array of shape \(1,\)\.$")),
    ("2-D array", np.zeros((2, 1)), (TypeError, r"got float64 array of shape \(2, 1\)")),
    ("list", [1.0], (TypeError, r"^log_density must return a number, got list\.$")),
    ("None", None, (TypeError, r"^log_density must return a number, got NoneType\.$")),
    ("__float__ raises KeyboardInterrupt", FloatRaises(KeyboardInterrupt()), (KeyboardInterrupt, None)),
    ("__float__ raises Stop", FloatRaises(Stop("mine")), (Stop, "^mine$")),
    ("__float__ raises TypeError", FloatRaises(TypeError("mine")),
     (TypeError, r"^log_density must return a number, got FloatRaises that does not convert")),
]

# Results of the wrong kind are a TypeError; of the wrong shape or length a
# ValueError.
GRADIENT_RESULTS = [
    ("int array", lambda x: np.array([-1, 2]), None),
    ("list", lambda x: [-1.0, 2.0], None),
    ("tuple", lambda x: (-1.0, 2.0), None),
    ("float32", lambda x: np.array([-1.0, 2.0], dtype=np.float32), None),
    ("column (2, 1)", lambda x: np.array([[-1.0], [2.0]]),
     (ValueError, r"^grad_log_density must return a 1-D float array, got an array of shape \(2, 1\)\.$")),
    ("row (1, 2)", lambda x: np.array([[-1.0, 2.0]]), (ValueError, r"got an array of shape \(1, 2\)\.$")),
    ("0-d", lambda x: np.array(1.0), (ValueError, r"got an array of shape \(\)\.$")),
    ("bool", lambda x: np.array([True, False]), (TypeError, r"got bool array\.$")),
    ("complex", lambda x: np.array([1j, 0]), (TypeError, r"got complex128 array\.$")),
    ("None", lambda x: None, (TypeError, r"got NoneType\.$")),
    ("strings", lambda x: ["a", "b"], (TypeError, r"got list\.$")),
    ("wrong length", lambda x: np.zeros(3),
     (ValueError, r"^grad_log_density returned a vector of length 3 for a point of length 2\.$")),
    ("__array__ raises KeyboardInterrupt", lambda x: ArrayRaises(), (KeyboardInterrupt, None)),
]
