"""Changes the mode of the files named on the command line in a loop, one
round every 0.5 to 4 ms, until its input ends: the status time of each
keeps moving while its bytes stay. Answers "started" once the first round
is made, then each line of input with the number of rounds made so far."""

import os
import random
import select
import sys


def main():
    paths = sys.argv[1:]
    rng = random.Random(64)
    rounds = 0

    def one_round():
        for p in paths:
            os.chmod(p, 0o640 if rounds % 2 else 0o600)

    one_round()
    rounds = 1
    print("started", flush=True)
    pending = b""
    while True:
        ready, _, _ = select.select([0], [], [], rng.uniform(0.0005, 0.004))
        if ready:
            got = os.read(0, 4096)
            if not got:
                return
            pending += got
            while b"\n" in pending:
                _, pending = pending.split(b"\n", 1)
                print(rounds, flush=True)
        one_round()
        rounds += 1


if __name__ == "__main__":
    main()
