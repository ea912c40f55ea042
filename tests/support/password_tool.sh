#!/bin/sh
# A stand-in for a user's password command, for the tests of platform/password_command.h and
# the logins that use it. The first argument picks what it does; the secret it prints is
# "s3cret-token" unless said otherwise.
#   ok        prints the secret and a second line
#   crlf      prints the secret ended by CR LF, and nothing more
#   token T   prints T
#   args A B  prints "[A|B]" (to see the words it got)
#   stdin     reads a line from standard input and prints "got:" and that line
#   fail      prints the secret, writes an error with control characters to standard error,
#             and exits with status 3
#   echo      prints the secret to standard output and to standard error, exits with 1
#   signal    ends itself with SIGKILL
#   sleep     waits 30 s (exec, so that killing it ends the wait)
#   flood     prints 70000 bytes
#   empty     prints an empty line
#   silent    prints nothing
case "$1" in
  ok) printf 's3cret-token\nsecond line\n' ;;
  crlf) printf 's3cret-token\r\n' ;;
  token) printf '%s\n' "$2" ;;
  args) printf '[%s|%s]\n' "$2" "$3" ;;
  stdin) read -r line; printf 'got:%s\n' "$line" ;;
  fail) printf 's3cret-token\n'; printf 'first\nno \033[31mluck\007 today\n' >&2; exit 3 ;;
  echo) printf 's3cret-token\n'; printf 'cannot use s3cret-token here\n' >&2; exit 1 ;;
  signal) kill -KILL $$ ;;
  sleep) exec sleep 30 ;;
  flood) head -c 70000 /dev/zero | tr '\0' 'x' ;;
  empty) printf '\n' ;;
  silent) ;;
  *) echo "unknown mode $1" >&2; exit 64 ;;
esac
