"""Prints a greeting for the name given on the command line."""

import sys


def greeting(name: str, shout: bool = False) -> str:
    text = f"Hello, {name}!"
    return text.upper() if shout else text


def main(argv: list[str]) -> int:
    shout = "--shout" in argv
    names = [a for a in argv if a != "--shout"]
    if not names:
        print("usage: greet.py [--shout] NAME", file=sys.stderr)
        return 2
    print(greeting(" ".join(names), shout))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
