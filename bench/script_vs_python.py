#!/usr/bin/env python3
"""The script engine against CPython on the same micro-programs.

    python3 bench/script_vs_python.py [build-dir]

Runs the BM_ScriptMicro_* benchmarks of qv_bench (an optimised build:
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF
&& cmake --build build-rel --target qv_script_bench), times the CPython twins in this
interpreter (interpreter start-up not counted) and prints the ratio engine time /
CPython time for each (at most 1.0 is the goal). Also prints the condition and
parse figures. Both sides take the best of REPEAT rounds (CPU time; default 5,
environment QV_BENCH_REPEAT): the machine may be shared, and the best run is
the one least disturbed by the other load. Each round runs the engine once and
then CPython once, so that both sides meet the same stretches of other load;
the load average is printed with the figures.
"""
import json
import os
import subprocess
import sys
import time

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "5"))

PROGRAMS = {
    "CountingLoop": """
n = 0
for i in range(1, 10000001):
    n = n + 1
""",
    "StringBuilding": """
s = ""
for i in range(1, 100001):
    s = s + "piece"
r = len(s)
""",
    "FunctionCalls": """
def inc(x):
    return x + 1
n = 0
for i in range(1, 1000001):
    n = inc(n)
""",
    "Dictionary": """
d = {}
for i in range(1, 100001):
    d["k" + str(i)] = i
n = 0
for i in range(1, 100001):
    n = n + d["k" + str(i)]
""",
}


# CPU time of this process on both sides: the machine may be shared.
def python_time(compiled):
    scope = {}
    start = time.process_time()
    exec(compiled, scope)  # module-level code
    return time.process_time() - start


def python_function(code):
    # The same code inside a function (locals), CPython's faster form.
    body = "\n".join("    " + line for line in code.strip().splitlines())
    wrapped = "def main():\n" + body + "\n"
    scope = {}
    exec(compile(wrapped, "<micro>", "exec"), scope)
    return scope["main"]


def python_function_time(fn):
    start = time.process_time()
    fn()
    return time.process_time() - start


def engine_round(bench):
    # Two runs in the process, as CPython's side runs warm after its first round.
    out = subprocess.run(
        [bench, "--benchmark_filter=BM_Script", "--benchmark_format=json", "--benchmark_repetitions=2"],
        check=True, capture_output=True, text=True).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") != "aggregate"]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
    bench = os.path.join(build, "bin", "qv_script_bench")
    if not os.path.exists(bench):
        bench = os.path.join(build, "bin", "qv_bench")
    load_before = os.getloadavg()
    results = {}
    py, pyfn = {}, {}
    compiled = {name: compile(code, "<micro>", "exec") for name, code in PROGRAMS.items()}
    functions = {name: python_function(code) for name, code in PROGRAMS.items()}
    for _ in range(REPEAT):
        for b in engine_round(bench):
            name = b["name"].split("/")[0]
            if name not in results or b["cpu_time"] < results[name]["cpu_time"]:
                results[name] = b
        for name in PROGRAMS:
            t = python_time(compiled[name])
            py[name] = min(py.get(name, t), t)
            t = python_function_time(functions[name])
            pyfn[name] = min(pyfn.get(name, t), t)
    load_after = os.getloadavg()

    def seconds(b):
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        return b["cpu_time"] * scale

    cond = results["BM_ScriptGeneratedCondition"]
    parse = results["BM_ScriptParse1000Lines"]
    print("generated condition, parse + run: %8.2f us (goal <= 20 us)" % (seconds(cond) * 1e6))
    print("1000-line script, parse:          %8.2f ms (goal <= 5 ms)" % (seconds(parse) * 1e3))
    print()
    print("%-16s %12s %14s %14s %10s %10s" % ("micro-program", "engine ms", "CPython ms", "CPython fn ms",
                                              "ratio", "ratio fn"))
    worst = 0.0
    for name in PROGRAMS:
        ours = seconds(results["BM_ScriptMicro_" + name])
        ratio, ratio_fn = ours / py[name], ours / pyfn[name]
        worst = max(worst, ratio_fn)
        print("%-16s %12.1f %14.1f %14.1f %10.2f %10.2f" % (name, ours * 1e3, py[name] * 1e3, pyfn[name] * 1e3,
                                                          ratio, ratio_fn))
    print()
    print("Python %s; worst ratio against CPython's function form: %.2f" % (sys.version.split()[0], worst))
    print("load average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f on %d CPUs"
          % (load_before + load_after + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
