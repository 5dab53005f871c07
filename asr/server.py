"""Starts the speech worker program in place of this interpreter, so the launch paths that run
"asr/server.py" with a Python interpreter reach the same worker as the packaged one."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKER = os.path.join(ROOT, "worker-dist", "quorvane-worker", "quorvane-worker")


def main():
    if not os.access(WORKER, os.X_OK):
        sys.stderr.write("[quorvane-worker] the worker program is missing: build it with `make native`\n")
        return 1
    os.execv(WORKER, [WORKER])


if __name__ == "__main__":
    sys.exit(main())
