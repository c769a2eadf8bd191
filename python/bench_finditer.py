"""finditer of tallowin against the re module over the same text, best of
three runs:  PYTHONPATH=build/release/python python3 python/bench_finditer.py FILE..."""
import re, sys, time
import tallowin  # run with PYTHONPATH at the built module
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    for pat in [r"(\w+)@(\w+)\.com", r"\w+"]:
        best = {}
        for rep in range(3):
            for name, comp in (("tallowin", tallowin.compile), ("re", re.compile)):
                p = comp(pat)
                t = time.perf_counter()
                n = sum(1 for _ in p.finditer(text))
                d = time.perf_counter() - t
                best[name] = min(best.get(name, (1e9, 0)), (d, n))
        print(f"{path} {pat}: tallowin {best['tallowin'][0]*1e3:.1f} ms ({best['tallowin'][1]}), re {best['re'][0]*1e3:.1f} ms ({best['re'][1]})")
