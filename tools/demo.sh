#!/usr/bin/env bash
# A tour of the tallowin host on a small embedded sample: every query, both
# output forms, the interactive mode through a pipe and the time limit.
#   tools/demo.sh PATH/TO/tallowin
set -uo pipefail

tallowin=$(realpath "${1:?usage: demo.sh PATH/TO/tallowin}") || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowin-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/sample.log" <<'SAMPLE'
2024-01-05 09:14:02 INFO  user=alice@example.com action=login ip=10.0.0.7
2024-01-05 09:15:40 WARN  user=bob@test.org action="failed login" ip=10.0.0.12
2024-01-05 09:17:03 ERROR user=carol@example.com action=upload size=18MB
2024-01-06 11:02:55 INFO  user=alice@example.com action=logout ip=10.0.0.7
SAMPLE

bold='' plain=''
if [ -t 1 ] && [ -z "${NO_COLOR+set}" ]; then bold=$'\033[1m' plain=$'\033[0m'; fi

heading() { printf '\n%s== %s%s\n' "$bold" "$1" "$plain"; }

# An argument as a shell would need it written.
quoted() {
    if [[ $1 =~ ^[A-Za-z0-9_./=:,+-]+$ ]]; then printf '%s' "$1"
    else local q=${1//\'/\'\\\'\'}; printf "'%s'" "$q"; fi
}

# show DESCRIPTION ARGS...: prints the command line, runs it, prints its exit code.
show() {
    heading "$1"
    shift
    printf '$ tallowin'
    for arg in "$@"; do printf ' %s' "$(quoted "$arg")"; done
    printf '\n'
    "$tallowin" "$@"
    printf '(exit code %d)\n' "$?"
}

cd "$work" || exit 2
echo "The sample text, sample.log:"
cat sample.log

show "every match with its groups (system engine)" test '(\w+)@(\w+)\.(com|org)' sample.log
show "the same as the library's JSON document" test --json 'ip=([0-9.]+)' sample.log
show "no match: exit code 1" test 'DEBUG' sample.log
show "replace every match, literally" replace '[a-z]+@' '***@' sample.log
show "replace with group references" replace 'user=(\w+)@(\w+)' 'user=$2/$1' sample.log
show "validate: accepted by both matchers" validate '^(\d{4})-(\d{2})-(\d{2})'
show "validate: refused, with the reason" validate 'user=(\w+'
show "generate a pattern from examples" generate 2024-01-05 1999-12-31 2000-02-29
printf '["GET /","POST /api/v1/users"]\n' >requests.json
show "generate from a JSON array in a file, as JSON" generate --json --from requests.json
show "find: the backtracking matcher (adds \\b)" find '\b(INFO|WARN)\b' sample.log
show "an error from the library: exit code 2" test 'a{2' sample.log

heading "the interactive mode, fed through a pipe"
printf '$ printf ... | tallowin repl sample.log\n'
printf '%s\n' 'action=(\w+)' ':replace action=[redacted]' ':validate' ':find ERROR|WARN' \
    ':generate' 'alice@example.com' 'carol@example.com' '.' ':quit' |
    "$tallowin" repl sample.log --max 3

heading "a pattern that backtracking engines take exponential time on"
{ head -c 200000 /dev/zero | tr '\0' a; printf 'b\n'; } >long.txt
echo "long.txt: 200000 times 'a', then 'b'"
show "answered in time linear in the text" test '(a+)+$' long.txt

heading "the time limit: a heavy query on 8 MB"
slow='a{20000}'
"$tallowin" validate "$slow" >/dev/null 2>&1 || slow='a{5000}' # if the library refuses it
head -c 8000000 /dev/zero | tr '\0' a >large.txt
echo "large.txt: 8000000 times 'a'; the engine builds a state per byte of every match of $slow"
show "stopped after 1 s" test --timeout 1 "$slow" large.txt
