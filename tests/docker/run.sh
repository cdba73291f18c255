#!/bin/sh
# Runs sockward against a throwaway Docker daemon and real clients.
# usage: run.sh <sockward binary> [test names]; exit status 77 means skipped, with one line why.
set -u
python=/usr/bin/python3  # Debian's, the one python3-docker installs into
if [ ! -x "$python" ]; then
    echo "SKIPPED: no throwaway Docker daemon: $python is missing (Debian package python3)"
    exit 77
fi
exec "$python" -B "$(dirname "$0")/main.py" "$@"
