#!/bin/sh
# The interpreter the run-eval server benchmark gives opforge (OPFORGE_PYTHON):
# a run-command script is answered here in about a millisecond, so the figures
# show the server's cost rather than Python's start-up; everything else (the
# skill host opforge starts for itself) goes to python3.
case "$1" in
  */run-command.py) ;;
  *) exec python3 "$@" ;;
esac
shift
for argument in "$@"; do
  case "$argument" in
    sleep=*) sleep "${argument#sleep=}" ;;
  esac
done
echo "run-command $*"
