#!/usr/bin/env python3
"""Compares bridge_bench runs A/B/A/B...: each variant is a command (a benchmark binary, possibly
with environment settings in front, as in `env X=1 ./bridge_bench`); they run alternately, `--runs`
times each, and every case's median per run is gathered. Prints, per case, the median over runs and
the lowest and highest run median of each variant (ratios to the native build likewise). Usage:
  compare.py [--runs N] [--only TEXT] "A command" "B command" ..."""
import argparse, re, shlex, statistics, subprocess, sys

line = re.compile(r"^  (.+?)\s+(\d+\.\d+) us.*?(?:ratio (\d+\.\d+))?$")

def run(command, only):
    args = shlex.split(command) + ([only] if only else [])
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    figures = {}
    for m in filter(None, map(line.match, out.splitlines())):
        figures[m.group(1).strip()] = float(m.group(2))
        if m.group(3):
            figures[m.group(1).strip() + " (ratio)"] = float(m.group(3))
    return figures

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--only")
    p.add_argument("variants", nargs="+")
    a = p.parse_args()
    figures = [dict() for _ in a.variants]
    for _ in range(a.runs):
        for v, command in enumerate(a.variants):
            for case, us in run(command, a.only).items():
                figures[v].setdefault(case, []).append(us)
    for v, command in enumerate(a.variants):
        print(f"[{chr(65 + v)}] {command}")
    for case in figures[0]:
        cells = []
        for v in range(len(a.variants)):
            runs = figures[v].get(case, [])
            cells.append(f"{chr(65 + v)} {statistics.median(runs):7.2f} [{min(runs):6.2f}..{max(runs):6.2f}]" if runs else "-")
        print(f"  {case:44s} " + "   ".join(cells))

if __name__ == "__main__":
    sys.exit(main())
