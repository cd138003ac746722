#!/bin/sh
# A scriptable child for the process runner tests. Each argument is one step,
# run in order:
#   out:TEXT          write TEXT to stdout (no line break added)
#   err:TEXT          the same on stderr
#   fmt:FORMAT        printf FORMAT to stdout (octal escapes give raw bytes)
#   sleep:SECONDS     sleep
#   flood:BYTES       write BYTES of 64-byte lines to stdout
#   stdin             read stdin to its end, then print "stdin-eof:<bytes>"
#   tty               print "tty" when stdout is a terminal, else "pipe"
#   env:NAME          print the variable's value, or "<unset>"
#   pidfile:PATH      write our pid to PATH
#   ignore:SIGNAME    ignore a signal (TERM, INT); commands run later inherit it
#   on-int:TEXT:CODE  on SIGINT print TEXT and exit with CODE
#   grandchild:PATH   start a grandchild that ignores SIGTERM, writes its pid
#                     to PATH and sleeps 60 s; wait until it has written
#   daemon:PATH       the same in a session of its own (out of our group),
#                     keeping our stdout and stderr open
#   close-terminal    close stdout and stderr
#   exit:CODE         exit with CODE
set -u

write_pid() {
  echo "$2" > "$1.tmp" && mv "$1.tmp" "$1"
}

for step in "$@"; do
  name=${step%%:*}
  arg=${step#*:}
  case $name in
    out) printf '%s' "$arg" ;;
    err) printf '%s' "$arg" >&2 ;;
    fmt) printf "$arg" ;;
    sleep) sleep "$arg" ;;
    flood) yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' | head -c "$arg" ;;
    stdin) printf 'stdin-eof:%d\n' "$(cat | wc -c)" ;;
    tty) if [ -t 1 ]; then echo tty; else echo pipe; fi ;;
    env) printenv "$arg" || echo '<unset>' ;;
    pidfile) write_pid "$arg" $$ ;;
    ignore) trap '' "$arg" ;;
    on-int)
      text=${arg%:*}
      code=${arg##*:}
      # The sleep in front gets the group's SIGINT too, so the trap runs at once.
      trap "printf '%s' '$text'; exit $code" INT
      ;;
    grandchild)
      sh -c 'trap "" TERM; echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec sleep 60' grandchild "$arg" &
      while [ ! -e "$arg" ]; do sleep 0.01; done
      ;;
    daemon)
      setsid sh -c 'trap "" TERM; echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec sleep 60' daemon "$arg" &
      while [ ! -e "$arg" ]; do sleep 0.01; done
      ;;
    close-terminal) exec >&- 2>&- ;;
    exit) exit "$arg" ;;
    *) echo "unknown step: $step" >&2; exit 99 ;;
  esac
done
exit 0
