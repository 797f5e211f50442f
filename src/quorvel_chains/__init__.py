"""quorvel_chains - many chains of one target, in parallel, with warmup,
statistics, progress and resumable checkpoints, returned as
`arviz.InferenceData`. Built on the quorvel engine."""
from ._compiled import CompiledTarget, numba_target
from ._core import CompiledTargetError
from ._gradients import GradientCheck, JaxTarget, check_gradient, from_jax
from ._sample import METHODS, resume, sample
from ._versions import __version__, show_versions

__all__ = ["sample", "resume", "METHODS", "CompiledTarget", "CompiledTargetError",
           "numba_target", "show_versions", "__version__"]
__all__ += ["check_gradient", "GradientCheck", "from_jax", "JaxTarget"]
