#!/usr/bin/env python3
"""Splits a heaptrack recording into the heap the OpenGL driver allocated and
the program's own: the highest each reached, and what each held at the end.

    heap_owners.py RECORDING.zst (or .gz)

An allocation is the driver's when any frame of its call stack lies in the
driver's libraries (Mesa's DRI driver, its LLVM, its GLX and dispatch parts):
under Xvfb that is the software renderer, which a GPU driver replaces. "At the
end" is what was still allocated when the recording stopped; a program ended
with SIGKILL leaves exactly what it held at that moment.

The highest total, the driver's highest and the program's own highest may
come at different moments (at start-up, the window's icon is handed to the
window system before the renderer has made its shaders).

Prints one line in MB: highest total, driver, own; at the end total, driver, own.
"""
import gzip
import re
import subprocess
import sys

DRIVER = re.compile(r"/dri/|libLLVM|libgallium|libGLX_mesa|libglapi|libEGL_mesa|libdrm")


def main(path):
    if path.endswith(".gz"):
        with gzip.open(path) as recording:
            data = recording.read()
    else:
        data = subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    strings = [""]  # string 0: none
    ip_driver = [False]  # instruction pointer 0: none
    trace_driver = [False]  # trace 0: the root
    allocations = []  # (size, driver) per allocation record
    live = [0, 0]  # own, driver
    peak = [0, 0]
    peak_total = 0
    for line in data.decode("utf-8", "replace").splitlines():
        kind = line[:1]
        if kind == "+" or kind == "-":
            size, driver = allocations[int(line[2:], 16)]
            live[driver] += size if kind == "+" else -size
            if kind == "+":
                peak[driver] = max(peak[driver], live[driver])
                peak_total = max(peak_total, live[0] + live[1])
        elif kind == "a":
            size, trace = line[2:].split()
            allocations.append((int(size, 16), trace_driver[int(trace, 16)]))
        elif kind == "t":
            ip, parent = line[2:].split()
            trace_driver.append(ip_driver[int(ip, 16)] or trace_driver[int(parent, 16)])
        elif kind == "i":
            module = int(line[2:].split()[1], 16)
            ip_driver.append(bool(DRIVER.search(strings[module])))
        elif kind == "s":
            strings.append(line[2:].split(" ", 1)[1] if " " in line[2:] else "")

    def mb(n):
        return f"{n / 1e6:6.1f}"

    print(" ".join(mb(n) for n in (peak_total, peak[1], peak[0], sum(live), live[1], live[0])))


if __name__ == "__main__":
    main(sys.argv[1])
