"""Runs one end-to-end suite with the tests of each class in a shuffled order: python3 shuffled.py MODULE SEED.

The classes keep their place, so each still sets its hub up once. The order is printed first, so that a failure
can be run again in the same order with the same seed."""
import random
import sys
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def main(module, seed):
    by_class = {}
    for test in cases(unittest.TestLoader().loadTestsFromName(module)):
        by_class.setdefault(type(test), []).append(test)
    rng = random.Random(seed)
    ordered = unittest.TestSuite()
    for tests in by_class.values():
        rng.shuffle(tests)
        ordered.addTests(tests)
    print(f"{module} seed {seed}:", " ".join(t.id().split(".", 1)[1] for t in cases(ordered)), flush=True)
    return 0 if unittest.TextTestRunner(verbosity=1).run(ordered).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
