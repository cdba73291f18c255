#!/bin/sh
# usage: run.sh <source tree> <directory for the package> <cache directory for the root file
# system>; exit status 77 means skipped.
set -u
python=/usr/bin/python3  # Debian's, the one the Docker test fixture runs with
if [ ! -x "$python" ]; then
    echo "SKIPPED: package check: $python is missing (Debian package python3)"
    exit 77
fi
exec "$python" -B "$(dirname "$0")/main.py" "$@"
