"""Each sampler samples a correlated 2-D Gaussian correctly: means and
covariance within Monte Carlo error, judged with ArviZ's effective sample
size. Seeds are fixed, so the outcome is repeatable."""
import numpy as np
import pytest

import quorvel
from conftest import GAUSS_2D, assert_moments

TARGET = GAUSS_2D

CASES = {
    "RWMH": lambda: quorvel.RWMH(x0=TARGET.mean, n_burnin=1000, n_samples=20000, seed=1,
                                 scale=1.6, precond=TARGET.cov),
    "RWMH-identity": lambda: quorvel.RWMH(x0=[0.0, 0.0], n_burnin=1000, n_samples=20000, seed=2,
                                          scale=1.2),
    "MALA": lambda: quorvel.MALA(x0=[0.0, 0.0], n_burnin=500, n_samples=10000, seed=3, scale=0.9),
    "MALA-precond": lambda: quorvel.MALA(x0=[0.0, 0.0], n_burnin=500, n_samples=10000, seed=4,
                                         scale=1.0, precond=TARGET.cov),
    "HMC": lambda: quorvel.HMC(x0=[0.0, 0.0], n_burnin=200, n_samples=3000, seed=5, n_leap=6,
                               scale=0.25),
    "HMC-precond": lambda: quorvel.HMC(x0=[0.0, 0.0], n_burnin=200, n_samples=3000, seed=6,
                                       n_leap=8, scale=0.3, precond=TARGET.prec),
    "NUTS": lambda: quorvel.NUTS(x0=[0.0, 0.0], n_burnin=0, n_samples=3000, seed=7, scale=0.4),
    "NUTS-adapt": lambda: quorvel.NUTS(x0=[0.0, 0.0], n_burnin=500, n_adapt=500, n_samples=3000,
                                       seed=8),
}


@pytest.mark.parametrize("case", list(CASES))
def test_moments_of_a_correlated_gaussian(case):
    sampler = CASES[case]()
    draws = sampler.sample(TARGET.log_density, TARGET.grad_log_density)
    assert_moments(draws, TARGET)
    rate = sampler.n_accept / sampler.n_samples
    assert 0.1 < rate <= 1.0


def test_adaptation_reaches_a_working_step_size():
    s = quorvel.NUTS(x0=[0.0, 0.0], n_burnin=1000, n_adapt=1000, n_samples=10, seed=9,
                     scale=50.0)
    s.sample(TARGET.log_density, TARGET.grad_log_density)
    assert 0.05 < s.scale < 3.0
