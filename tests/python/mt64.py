"""The published 64-bit Mersenne Twister and the uniform and normal draws
built on it, written out in Python to check the module's streams bit for bit."""
import math

MASK = (1 << 64) - 1


class MT64:
    NN, MM = 312, 156

    def __init__(self, seed):
        mt = [seed & MASK]
        for i in range(1, self.NN):
            mt.append((6364136223846793005 * (mt[-1] ^ (mt[-1] >> 62)) + i) & MASK)
        self.mt, self.index = mt, self.NN

    def text(self):
        return " ".join(str(w) for w in self.mt) + " " + str(self.index)

    def _twist(self):
        mt, nn, mm = self.mt, self.NN, self.MM
        upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
        for i in range(nn):
            x = (mt[i] & upper) | (mt[(i + 1) % nn] & lower)
            xa = x >> 1
            if x & 1:
                xa ^= 0xB5026F5AA96619E9
            mt[i] = mt[(i + mm) % nn] ^ xa
        self.index = 0

    def next(self):
        if self.index >= self.NN:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000 & MASK
        x ^= (x << 37) & 0xFFF7EEE000000000 & MASK
        x ^= x >> 43
        return x

    def canonical(self):
        u = float(self.next()) * 2.0 ** -64
        return u if u < 1.0 else 1.0 - 2.0 ** -53

    def uniform(self):
        """A draw on (0, 1): the canonical value, lifted off 0."""
        a = 5e-324
        return self.canonical() * (1.0 - a) + a

    def normal(self):
        """Marsaglia's polar method; the partner value is thrown away."""
        while True:
            x = 2.0 * self.canonical() - 1.0
            y = 2.0 * self.canonical() - 1.0
            r2 = x * x + y * y
            if r2 <= 1.0 and r2 != 0.0:
                return y * math.sqrt(-2.0 * math.log(r2) / r2)
