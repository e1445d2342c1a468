"""Folds the outputs of several runs of one benchmark into one: each line as in the first run, with
every number that varied between the runs replaced by "median [low-high]" and runs of blanks
folded into one. The runs must print the same lines with the same words; anything else is
refused.
    /usr/bin/python3 bench/median_lines.py RUN1.txt RUN2.txt ...
"""
import re
import statistics
import sys

# A sign belongs to a number only where it does not join two figures ("46.3-171.3").
NUMBER = re.compile(r"(?<![\w.])[-+]?\d+(?:\.\d+)?")


def fold(lines):
    words = [NUMBER.split(line) for line in lines]
    if any(w != words[0] for w in words):
        raise ValueError("runs differ beyond their figures: %r" % lines[0])
    numbers = [NUMBER.findall(line) for line in lines]
    out = [words[0][0]]
    for i, text in enumerate(words[0][1:]):
        values = [n[i] for n in numbers]
        if len(set(values)) == 1:
            out.append(values[0])
        else:
            floats = [float(v) for v in values]
            digits = max(len(v.partition(".")[2]) for v in values)
            shown = "%.*f" % (digits, statistics.median(floats))
            if all(v.startswith("+") for v in values):
                shown = "+" + shown
            out.append("%s [%.*f-%.*f]" % (shown, digits, min(floats), digits, max(floats)))
        out.append(text)
    return "".join(out)


def main(paths):
    runs = [[" ".join(line.split()) for line in open(p, encoding="utf-8").read().splitlines()]
            for p in paths]
    if any(len(r) != len(runs[0]) for r in runs):
        sys.exit("runs printed different numbers of lines")
    for lines in zip(*runs):
        print(fold(lines))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except ValueError as error:
        sys.exit(str(error))
