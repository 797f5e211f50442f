"""quorvel_chains - many chains of one target, in parallel, with warmup,
statistics, progress and resumable checkpoints, returned as
`arviz.InferenceData` or `xarray.DataTree`. Built on the quorvel engine."""
from ._checks import Diagnosis, Finding, SamplingWarning, diagnose
from ._compiled import CompiledTarget, numba_target
from ._core import CompiledTargetError
from ._gradients import GradientCheck, JaxTarget, check_gradient, from_jax
from ._precision import Precision
from ._progress import ChunkInfo
from ._sample import METHODS, resume, sample
from ._sbc import SBCResult, sbc
from ._versions import __version__, show_versions

# One name a line, in the order of the API reference.
__all__ = [
    "sample",
    "resume",
    "METHODS",
    "diagnose",
    "Diagnosis",
    "Finding",
    "SamplingWarning",
    "Precision",
    "sbc",
    "SBCResult",
    "check_gradient",
    "GradientCheck",
    "from_jax",
    "JaxTarget",
    "ChunkInfo",
    "CompiledTarget",
    "CompiledTargetError",
    "numba_target",
    "show_versions",
    "__version__",
]
