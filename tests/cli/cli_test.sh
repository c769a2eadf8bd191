#!/usr/bin/env bash
# Drives the tallowin host as a process, one section per CTest test:
#   cli_test.sh SECTION TALLOWIN CLI_DOC
# Each case runs tallowin with its standard output and error captured, then
# checks the exit code and both streams. Output goes to pipes, so the human
# form is the plain one (no colour) unless a case asks for colour.
set -u

section=$1
TALLOWIN=$2
CLI_DOC=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tallowin-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset NO_COLOR
# The display depends on the locale (columns of characters, UTF-8 or not):
# a UTF-8 one unless a case says otherwise. C.UTF-8 comes with the C library.
export LC_ALL=C.UTF-8
failures=0
name="(none)"

fail() {
    printf 'FAIL [%s] %s\n' "$name" "$*" >&2
    failures=$((failures + 1))
}

# run NAME [ARGS...]: tallowin with standard input from $STDIN (default none).
run() {
    name=$1
    shift
    "$TALLOWIN" "$@" <"${STDIN:-/dev/null}" >"$work/out" 2>"$work/err"
    code=$?
}

code_is() {
    [ "$code" -eq "$1" ] || fail "exit code $code, expected $1 (stderr: $(head -c 400 "$work/err"))"
}

# out_is / err_is: the stream must equal the text on standard input.
out_is() { diff -u - "$work/out" >"$work/diff" || fail "standard output differs:"$'\n'"$(cat "$work/diff")"; }
err_is() { diff -u - "$work/err" >"$work/diff" || fail "standard error differs:"$'\n'"$(cat "$work/diff")"; }
out_empty() { [ ! -s "$work/out" ] || fail "unexpected output: $(head -c 400 "$work/out")"; }
err_empty() { [ ! -s "$work/err" ] || fail "unexpected error output: $(head -c 400 "$work/err")"; }
out_has() { grep -qF -- "$1" "$work/out" || fail "output lacks '$1': $(head -c 400 "$work/out")"; }
err_has() { grep -qF -- "$1" "$work/err" || fail "error output lacks '$1': $(head -c 400 "$work/err")"; }
no_escapes() { ! grep -q $'\033' "$work/out" || fail "colour escapes in plain output"; }

# same_as_library NAME CLI_DOC_ARGS -- TALLOWIN_ARGS: --json output equals
# the library's document (and one line feed) byte for byte.
same_as_library() {
    local label=$1 doc_args=() arg
    shift
    while [ "$1" != "--" ]; do doc_args+=("$1"); shift; done
    shift
    "$CLI_DOC" "${doc_args[@]}" >"$work/expected" 2>"$work/doc_err" ||
        { name=$label; fail "cli_doc failed: $(cat "$work/doc_err")"; return; }
    run "$label" "$@"
    cmp -s "$work/expected" "$work/out" ||
        fail "--json output is not the library's document:"$'\n'"$(cmp "$work/expected" "$work/out" 2>&1 | head -3)"
}

repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# ---- sections -------------------------------------------------------------------

section_arguments() {
    run "main help" --help
    code_is 0; err_empty; out_has "usage: tallowin [OPTIONS] COMMAND [ARGUMENTS]"
    for cmd in test replace validate check explain generate find repl help; do
        run "$cmd --help" "$cmd" --help
        code_is 0; err_empty; out_has "usage: tallowin $cmd"
        cp "$work/out" "$work/help_flag"
        run "help $cmd" help "$cmd"
        code_is 0; cmp -s "$work/help_flag" "$work/out" || fail "help $cmd differs from $cmd --help"
    done
    run "help after arguments" test 'a' --text 'abc' -h
    code_is 0; out_has "usage: tallowin test"

    run "version" --version
    code_is 0; out_is <<'EOF'
tallowin 1.0.0
EOF

    run "unknown command" frobnicate
    code_is 2; out_empty; err_is <<'EOF'
tallowin: no command 'frobnicate'
(tallowin --help tells more)
EOF

    run "too few arguments" test
    code_is 2; out_empty; err_is <<'EOF'
tallowin test: too few arguments
usage: tallowin test PATTERN [FILE|-]
(tallowin test --help tells more)
EOF

    run "too many arguments" replace a b c d
    code_is 2; err_has "tallowin replace: too many arguments"

    run "unknown option" test --nope a
    code_is 2; err_has "tallowin: unknown option --nope (write -- before a pattern that begins with '-')"
    run "pattern beginning with a dash needs --" test '-?[0-9]+' --text 'x-12'
    code_is 2; err_has "unknown option -?[0-9]+"
    run "pattern after --" test --text 'x-12' -- '-?[0-9]+'
    code_is 0; out_has '"-12"'

    run "option value missing" test a --timeout
    code_is 2; err_has "--timeout wants a value"
    run "bad timeout" test a --text a --timeout soon
    code_is 2; err_has "--timeout wants a number of seconds (0 for none), not 'soon'"
    run "negative timeout" test a --text a --timeout=-1
    code_is 2; err_has "not '-1'"
    run "timeout with =" test a --text a --timeout=90.5
    code_is 0
    run "bad max" test a --text a --max many
    code_is 2; err_has "--max wants a count"
    run "bad color" test a --text a --color sometimes
    code_is 2; err_has "--color wants auto, always or never, not 'sometimes'"
    run "json takes no value" test a --text a --json=yes
    code_is 2; err_has "--json takes no value"
    run "--colour is --color" test --colour always a --text ba
    code_is 0; grep -q $'\033\[30;43ma' "$work/out" || fail "no colour: $(cat -v "$work/out")"
    run "--colour=WHEN" test --colour=never --color always --colour=never a --text ba
    code_is 0; no_escapes; out_has "1 match"
    run "--colour with a bad value" test a --text a --colour=sometimes
    code_is 2; out_empty; err_has "--color wants auto, always or never, not 'sometimes'"
    run "option foreign to the command" test a --text a --from x
    code_is 2; err_has "tallowin test: --from does not apply here"
    run "max foreign to validate" validate a --max 3
    code_is 2; err_has "--max does not apply here"

    # With --json a usage error answers with an error document too, and the
    # message still goes to standard error; without it, standard output
    # stays empty (the cases above).
    run "usage error, --json" test --json
    code_is 2; out_is <<'EOF'
{"error":"too few arguments"}
EOF
    err_has "tallowin test: too few arguments"
    run "usage error before --json" --nope test --json a
    code_is 2; out_is <<'EOF'
{"error":"unknown option --nope (write -- before a pattern that begins with '-')"}
EOF
    err_has "tallowin: unknown option --nope"
    run "--json as the value of --text is no --json" test --text --json --nope
    code_is 2; out_empty
    run "bad value, --json" validate --json --timeout soon a
    code_is 2; out_is <<'EOF'
{"error":"--timeout wants a number of seconds (0 for none), not 'soon'"}
EOF

    printf 'abc\n' >"$work/abc.txt"
    run "text and file together" test b "$work/abc.txt" --text abc
    code_is 2; err_has "give the text as FILE or with --text, not both"
    run "missing file" test b "$work/missing.txt"
    code_is 2; out_empty; err_is <<EOF
tallowin: cannot read $work/missing.txt: No such file or directory
EOF
    run "a directory is no text" test b "$work"
    code_is 2; err_has "cannot read $work: Is a directory"
    mkdir "$work/say \"hi\" \\"
    run "an unreadable text, --json" find --json b "$work/say \"hi\" \\"
    code_is 2; out_is <<EOF
{"error":"cannot read $work/say \\"hi\\" \\\\: Is a directory"}
EOF
    err_is <<EOF
tallowin: cannot read $work/say "hi" \\: Is a directory
EOF

    STDIN="$work/abc.txt" run "text from standard input" test --json b
    code_is 0; err_empty; out_is <<'EOF'
{"matches":[{"start":1,"end":2,"text":"b","groups":[]}]}
EOF
    STDIN="$work/abc.txt" run "text from - " test --json b -
    code_is 0; out_has '"start":1'
    run "text from a file" test --json 'c$' "$work/abc.txt"
    code_is 1; out_is <<'EOF'
{"matches":[]}
EOF

    # Errors carry the library's own message.
    printf 'abc' >"$work/plain.txt"
    "$CLI_DOC" error 'a(' "$work/plain.txt" >"$work/lib_message"
    run "invalid pattern: the library's message" test 'a(' "$work/plain.txt"
    code_is 2; out_empty
    { printf 'tallowin: '; cat "$work/lib_message"; } | err_is
    run "invalid pattern, --json" test --json 'a(' --text abc
    code_is 2; { printf 'tallowin: '; cat "$work/lib_message"; } | err_is
    { printf '{"error":"'; sed 's/[\\"]/\\&/g' "$work/lib_message" | tr -d '\n'; printf '"}\n'; } | out_is
    run "invalid pattern in replace" replace 'a(' x --text abc
    code_is 2; { printf 'tallowin: '; cat "$work/lib_message"; } | err_is

    repeat a 10485761 >"$work/huge.txt"
    run "text over the limit" test --timeout 120 a "$work/huge.txt"
    code_is 2; out_empty; err_is <<'EOF'
tallowin: text exceeds 10485760 bytes
EOF
    run "text over the limit, find" find --timeout 120 a "$work/huge.txt"
    code_is 2; err_is <<'EOF'
tallowin: text exceeds 10485760 bytes
EOF
    run "text over the limit, --json" replace --json --timeout 120 a b "$work/huge.txt"
    code_is 2; out_is <<'EOF'
{"error":"text exceeds 10485760 bytes"}
EOF
    repeat a 10485760 >"$work/largest.txt"
    run "text at the limit" test --timeout 120 --json 'a$' "$work/largest.txt"
    code_is 0; out_is <<'EOF'
{"matches":[{"start":10485759,"end":10485760,"text":"a","groups":[]}]}
EOF

    printf 'ab\0cb' >"$work/nul.txt"
    run "NUL byte warning" test b "$work/nul.txt"
    code_is 0; err_is <<'EOF'
tallowin: warning: the text holds a NUL byte at offset 2; the system engine reads only the 2 bytes before it (find reads the whole text)
EOF
    out_has "1 match"
}

section_json() {
    printf 'mail alice@example.com, bob@test.com\n' >"$work/mail.txt"
    printf 'say "hi" \\ there\tand\x01 \xc3\xa9t\xc3\xa9 \xff\r\nnext line\n' >"$work/odd.txt"
    printf '' >"$work/empty.txt"
    # Kept small: a sanitizer build checks the whole rest of the text on every engine search.
    seq 1 1000 | sed 's/$/ lorem ipsum dolor/' >"$work/long.txt"
    local -a cases=(
        '(\w+)@(\w+)\.com' mail.txt
        'zzz' mail.txt
        'x*' mail.txt
        '' empty.txt
        '"[^"]*"|\\|\s' odd.txt
        '(é)|(\xff)|[[:cntrl:]]' odd.txt
        '(?i)LINE$' odd.txt
        '(?m)^(\w+) (\w+)?$' odd.txt
        '(a)|(b)(c)?' mail.txt
        '7(7)+' long.txt
        '[0-9]+' long.txt
        '^' long.txt
    )
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        local p=${cases[i]} f=$work/${cases[i + 1]}
        same_as_library "test --json '$p' ${cases[i + 1]}" test "$p" "$f" -- test --json "$p" "$f"
        [ "$code" -le 1 ] || fail "exit code $code"
        STDIN=$f same_as_library "the same through standard input" test "$p" "$f" -- test --json "$p"
    done

    same_as_library "replace --literal --json" replace '(\w+)@' '<$1>' "$work/mail.txt" -- \
        replace --literal --json '(\w+)@' '<$1>' "$work/mail.txt"
    code_is 0
    same_as_library "replace --literal --json, no match" replace 'zzz' 'y' "$work/mail.txt" -- \
        replace --literal --json 'zzz' 'y' "$work/mail.txt"
    code_is 1
    same_as_library "replace --literal --json, escapes" replace '\s' '"\' "$work/odd.txt" -- \
        replace --literal --json '\s' '"\' "$work/odd.txt"
    code_is 0
    same_as_library "replace --literal --json, empty replacement" replace '[0-9]' '' "$work/long.txt" -- \
        replace --literal --json '[0-9]' '' "$work/long.txt"
    code_is 0

    for p in '(?i)a+' 'a(' 'a)' '(((' '[[:nope:]]' 'x{2,1}'; do
        same_as_library "validate --json '$p'" validate "$p" -- validate --json "$p"
    done
    run "validate --json exit codes" validate --json 'a+'
    code_is 0
    run "validate --json exit codes, invalid" validate --json 'a)'
    code_is 1

    printf '["2024-01-05","1999-12-31","2000-02-29"]' >"$work/dates.json"
    same_as_library "generate --json" generate "$work/dates.json" -- \
        generate --json 2024-01-05 1999-12-31 2000-02-29
    code_is 0
    same_as_library "generate --json --from a JSON file" generate "$work/dates.json" -- \
        generate --json --from "$work/dates.json"
    printf '["a\\"b","c\\\\d","e\\u0001f"]' >"$work/escaped.json"
    same_as_library "generate --json with escapes" generate "$work/escaped.json" -- \
        generate --json --from "$work/escaped.json"

    # A few documents written out, to pin the shapes themselves.
    run "document of a match with groups" test --json '(a)|(b)' --text 'xb'
    code_is 0; out_is <<'EOF'
{"matches":[{"start":1,"end":2,"text":"b","groups":[{"index":2,"start":1,"end":2,"text":"b"}]}]}
EOF
    run "document of a replacement" replace --literal --json a '<$1>' --text banana
    code_is 0; out_is <<'EOF'
{"result":"b<$1>n<$1>n<$1>","count":3}
EOF
    run "document of a validation" validate --json '(?:ab)+'
    code_is 0; out_is <<'EOF'
{"ok":true}
EOF

    # Failures answer with {"error":MESSAGE}, the message JSON-quoted.
    run "error document of a refused pattern" find --json 'a)' --text a
    code_is 2; out_is <<'EOF'
{"error":"invalid pattern: trailing junk at ')'"}
EOF
    err_is <<'EOF'
tallowin: invalid pattern: trailing junk at ')'
EOF
    run "error document of a failed generation" generate --json ok $'\xff'
    code_is 2; out_is <<'EOF'
{"error":"example 1 is not valid UTF-8 (examples reach the library as JSON)"}
EOF
}

section_human() {
    run "groups listed beneath" test '(\w+)@(\w+)\.com' --text 'mail alice@example.com, bob@test.com'
    code_is 0; err_empty; no_escapes; out_is <<'EOF'
2 matches
1 | mail alice@example.com, bob@test.com
  |      ^^^^^^^^^^^^^^^^^  ~~~~~~~~~~~~
#1  5..22  "alice@example.com"
    group 1  5..10  "alice"
    group 2  11..18  "example"
#2  24..36  "bob@test.com"
    group 1  24..27  "bob"
    group 2  28..32  "test"
EOF

    run "no match" test 'zzz' --text 'abc'
    code_is 1; err_empty; out_is <<'EOF'
no match
EOF

    run "adjacent and empty matches" test 'a|^' --text 'baab'
    code_is 0; out_is <<'EOF'
3 matches
1 | baab
  | |~^
#1  0..0  ""
#2  1..2  "a"
#3  2..3  "a"
EOF

    run "empty matches everywhere" test 'x*' --text 'ab'
    code_is 0; out_is <<'EOF'
3 matches
1 | ab
  | |||
#1  0..0  ""
#2  1..1  ""
#3  2..2  ""
EOF

    printf 'one\ttwo\x01three\r\nd\xc3\xa9j\xc3\xa0 vu \xff\n\nlast' >"$work/odd.txt"
    run "escapes keep the columns" test 'two|\x01|é|ff|vu .|[[:cntrl:]]|last' "$work/odd.txt"
    code_is 0; out_is <<'EOF'
10 matches
1 | one     two\x01three\r\n
  |    ^^^^^~~~^^^^     ~~^^
2 | déjà vu \xFF\n
  |  ~   ^^^^^^^~~
3 | \n
  | ^^
4 | last
  | ~~~~
#1  3..4  "\t"
#2  4..7  "two"
#3  7..8  "\x01"
#4  13..14  "\r"
#5  14..15  "\n"
#6  16..18  "é"
#7  22..26  "vu \xFF"
#8  26..27  "\n"
#9  27..28  "\n"
#10  28..32  "last"
EOF

    run "a character cut by a match boundary" test '.' --text $'\xc3\xa9'
    code_is 0; out_is <<'EOF'
2 matches
1 | \xC3\xA9
  | ^^^^~~~~
#1  0..1  "\xC3"
#2  1..2  "\xA9"
EOF

    # Markers count the columns a terminal gives each character.
    run "wide characters take two columns" test '本|and|界' --text '日本語 and 世界'
    code_is 0; out_is <<'EOF'
3 matches
1 | 日本語 and 世界
  |   ^^   ~~~   ^^
#1  3..6  "本"
#2  10..13  "and"
#3  17..20  "界"
EOF
    # A combining accent shows on its base's column when both are highlighted
    # alike; apart from its base it is written as its bytes, columns of its own.
    run "a combining accent" test $'fe\xcc\x81|e|x' --text $'cafe\xcc\x81 e\xcc\x81x'
    code_is 0
    printf '%s\n' '3 matches' $'1 | cafe\xcc\x81 e\\xCC\\x81x' '  |   ^^ ~        ^' \
        $'#1  2..6  "fe\xcc\x81"' '#2  7..8  "e"' '#3  10..11  "x"' | out_is
    # Under a locale that is not UTF-8 every byte past ASCII is written out.
    LC_ALL=C run "a locale that is not UTF-8" test 'é|本' --text 'déjà 本x'
    code_is 0; out_is <<'EOF'
2 matches
1 | d\xC3\xA9j\xC3\xA0 \xE6\x9C\xACx
  |  ^^^^^^^^          ~~~~~~~~~~~~
#1  1..3  "\xC3\xA9"
#2  7..10  "\xE6\x9C\xAC"
EOF

    run "a match across lines" test 'b[^x]*c' --text $'ab\nc\nd'
    code_is 0; out_is <<'EOF'
1 match
1 | ab\n
  |  ^^^
2 | c
  | ^
3 | d
#1  1..4  "b\nc"
EOF

    run "empty match after the last line feed" test '$' --text $'a\n'
    code_is 0; out_is <<'EOF'
1 match
1 | a
2 |
  | |
#1  2..2  ""
EOF

    seq 1 30000 | sed 's/$/ lorem ipsum/' >"$work/long.txt"
    run "a long text: only the lines that hold matches" test --max 3 '(7)77' "$work/long.txt"
    code_is 0; out_is <<'EOF'
57 matches on 57 of 30000 lines
 777 | 777 lorem ipsum
     | ^^^
1777 | 1777 lorem ipsum
     |  ~~~
2777 | 2777 lorem ipsum
     |  ^^^
... 54 more lines hold matches
#1  12308..12311 (line 777)  "777"
    group 1  12308..12309  "7"
#2  29086..29089 (line 1777)  "777"
    group 1  29086..29087  "7"
#3  46086..46089 (line 2777)  "777"
    group 1  46086..46087  "7"
... 54 more matches (--max 0 lists them all)
EOF
    seq 1 40 | sed 's/^/l/' >"$work/l40.txt"
    run "a long text: a match across lines, the limit after it" test --max 3 '9[^x]l10|l3[0-9]' "$work/l40.txt"
    code_is 0; out_is <<'EOF'
11 matches on 12 of 40 lines
 9 | l9\n
   |  ^^^
10 | l10
   | ^^^
30 | l30
   | ~~~
... 9 more lines hold matches
#1  25..30 (line 9)  "9\nl10"
#2  107..110 (line 30)  "l30"
#3  111..114 (line 31)  "l31"
... 8 more matches (--max 0 lists them all)
EOF
    run "the default shows 20" test '(7)77' "$work/long.txt"
    code_is 0; out_has "... 37 more lines hold matches"; out_has "... 37 more matches"
    run "--max 0 shows all" test --max 0 '(7)77' "$work/long.txt"
    code_is 0; [ "$(grep -c '^#' "$work/out")" -eq 57 ] || fail "not every match listed"
    [ "$(grep -c '^ *[0-9][0-9]* | ' "$work/out")" -eq 57 ] || fail "not every line listed"
    out_has "29777 | 29777 lorem ipsum"; out_has "#57  "

    { repeat x 300; printf 'needle'; repeat y 300; printf '\nshort\n'; } >"$work/longline.txt"
    run "a long line is cut around its first match" test 'needle' "$work/longline.txt"
    code_is 0; out_is <<EOF
1 match
1 | ...$(repeat x 40)needle$(repeat y 114)...
  |    $(repeat ' ' 40)^^^^^^
2 | short
#1  300..306  "needle"
EOF

    # The library reports 16 groups; the engine numbers every group by its
    # opening parenthesis, "(?:" included, but none in brackets or escaped.
    local groups18 abc18
    groups18=$(printf '(%s)' a b c d e f g h i j k l m n o p q r)
    abc18=abcdefghijklmnopqr
    run "groups past the 16th" test "$groups18" --text "$abc18"
    code_is 0; err_is <<'EOF'
tallowin: note: groups 17 and 18 are not reported (the library reports groups 1 to 16)
EOF
    out_has '    group 16  15..16  "p"'; ! grep -q 'group 17' "$work/out" || fail "group 17 listed"
    run "a non-capturing group takes a number" test "(?:x)?$groups18" --text "$abc18"
    code_is 0; err_has "note: groups 17 to 19 are not reported"
    run "a non-capturing group past the 16th is none of them" test "${groups18%'(q)(r)'}(?:q)(r)" --text "$abc18"
    code_is 0; err_is <<'EOF'
tallowin: note: group 18 is not reported (the library reports groups 1 to 16)
EOF
    run "groups in brackets or escaped are none" test "[(]\\(${groups18#'(a)(b)'}" --text "$abc18"
    code_is 1; err_empty
    run "no note for a refused pattern" test "$groups18(" --text "$abc18"
    code_is 2; err_is <<'EOF'
tallowin: invalid pattern: Unmatched ( or \(
EOF

    run "long match texts are cut in the listing" test 'x+' --text "$(repeat x 100)"
    code_is 0; out_has "#1  0..100  \"$(repeat x 60)\"... (100 bytes)"

    run "replacement: the whole result, the count aside" replace 'o' '0' --text 'foo boo'
    code_is 0; out_is <<'EOF'
f00 b00
EOF
    err_is <<'EOF'
4 replacements
EOF
    run "replacement without match" replace 'z' '0' --text 'foo'
    code_is 1; out_is <<'EOF'
foo
EOF
    err_is <<'EOF'
no match; the text is unchanged
EOF
    run "replacement with --literal" replace --literal '(o)' '$1\1&' --text 'fo'
    code_is 0; out_is <<'EOF'
f$1\1&
EOF
    err_is <<'EOF'
1 replacement
EOF

    run "validation verdict" validate '(?:ab)+'
    code_is 0; out_is <<'EOF'
valid
EOF
    run "validation refusal with the reason" validate 'a)'
    code_is 1; out_is <<'EOF'
invalid: NFA reject (engine ok): trailing junk at ')'
EOF

    run "generated pattern in both layouts" generate 'GET /index.html' 'POST /api/v1/users'
    code_is 0; out_is <<'EOF'
pattern  ^(GET /index\.html|POST /api/v1/users)$
verbose  (?x)
         ^
           (GET /index\.html
           |
           POST /api/v1/users)
         $
EOF

    # Colour only when asked for, or on a terminal without NO_COLOR.
    run "colour on request" test --color always 'a' --text 'ba'
    code_is 0
    printf '1 match\n\033[2m1 |\033[0m b\033[30;43ma\033[0m\n\033[30;43m#1\033[0m  1..2  "a"\n' | out_is
    run "no colour on a pipe" test --color auto 'a' --text 'ba'
    code_is 0; no_escapes
    # On a terminal (script(1) provides one): colour, unless NO_COLOR is set or
    # --color never says otherwise.
    if command -v script >/dev/null; then
        local cmd
        printf -v cmd '%q test a --text ba' "$TALLOWIN"
        name="colour on a terminal"
        script -qec "$cmd" /dev/null </dev/null >"$work/out" 2>&1
        grep -q $'\033\[30;43ma' "$work/out" || fail "no colour: $(cat -v "$work/out")"
        name="NO_COLOR on a terminal"
        NO_COLOR=1 script -qec "$cmd" /dev/null </dev/null >"$work/out" 2>&1
        grep -q "1 match" "$work/out" || fail "no output: $(cat -v "$work/out")"
        no_escapes
        name="an empty NO_COLOR on a terminal"
        NO_COLOR= script -qec "$cmd" /dev/null </dev/null >"$work/out" 2>&1
        grep -q $'\033\[30;43ma' "$work/out" || fail "no colour: $(cat -v "$work/out")"
        name="--color never on a terminal"
        script -qec "$cmd --color never" /dev/null </dev/null >"$work/out" 2>&1
        grep -q "1 match" "$work/out" || fail "no output: $(cat -v "$work/out")"
        no_escapes
    else
        echo "script(1) is missing: colour on a terminal not checked"
    fi
}

section_repl() {
    cat >"$work/session.txt" <<'EOF'
b.
:find \bb\w*

an
:json on
an
:json off
:replace <$0>
:validate a)
:validate
:text hello world
o
:paste
line one
line two
.
(?m)^line (\w+)$
:show
:generate
2024-01-05
1999-12-31
.
:timeout 90
:max 1
l
:bogus
:test :x
:quit
never reached
EOF
    STDIN="$work/session.txt" run "a session through a pipe" repl --text 'banana bandana'
    code_is 0; out_is <<'EOF'
> b.
2 matches
1 | banana bandana
  | ^^     ~~
#1  0..2  "ba"
#2  7..9  "ba"
> :find \bb\w*
2 matches
1 | banana bandana
  | ^^^^^^ ~~~~~~~
#1  0..6  "banana"
#2  7..14  "bandana"
> an
4 matches
1 | banana bandana
  |  ^^~~   ^^ ~~
#1  1..3  "an"
#2  3..5  "an"
#3  8..10  "an"
#4  11..13  "an"
> :json on
json output on
> an
{"matches":[{"start":1,"end":3,"text":"an","groups":[]},{"start":3,"end":5,"text":"an","groups":[]},{"start":8,"end":10,"text":"an","groups":[]},{"start":11,"end":13,"text":"an","groups":[]}]}
> :json off
json output off
> :replace <$0>
4 replacements
result: 22 bytes, 1 line
1 | b<an><an>a b<an>d<an>a
> :validate a)
invalid: NFA reject (engine ok): trailing junk at ')'
> :validate
invalid: NFA reject (engine ok): trailing junk at ')'
> :text hello world
text: 11 bytes, 1 line
1 | hello world
> o
2 matches
1 | hello world
  |     ^  ~
#1  4..5  "o"
#2  7..8  "o"
> :paste
text: 18 bytes, 2 lines
1 | line one
2 | line two
> (?m)^line (\w+)$
2 matches
1 | line one
  | ^^^^^^^^
2 | line two
  | ~~~~~~~~
#1  0..8  "line one"
    group 1  5..8  "one"
#2  9..17  "line two"
    group 1  14..17  "two"
> :show
text: 18 bytes, 2 lines
1 | line one
2 | line two
pattern: (?m)^line (\w+)$
> :generate
pattern  ^\d{4}-\d{2}-\d{2}$
verbose  (?x)
         ^
           \d{4}-\d{2}-\d{2}
         $
> :timeout 90
time limit 90 s
> :max 1
showing at most 1 line and as many matches
> l
2 matches
1 | line one
  | ^
2 | line two
  | ~
#1  0..1  "l"
... 1 more match (:max 0 lists them all)
> :bogus
> :test :x
no match
> :quit
EOF
    err_is <<'EOF'
tallowin: unknown command :bogus (:help lists them)
EOF

    # The generated pattern became the current one.
    printf ':generate\nab12\ncd34\n.\n:text zz99\n:find\n' >"$work/gen.txt"
    STDIN="$work/gen.txt" run "a generated pattern becomes current" repl
    code_is 0; out_has '#1  0..4  "zz99"'

    printf 'first line\nsecond\n' >"$work/text.txt"
    printf 'sec\n:load %s\n:load %s\n(?m)d$\n' "$work/missing.txt" "$work/text.txt" >"$work/load.txt"
    STDIN="$work/load.txt" run "repl FILE, and :load" repl "$work/text.txt"
    code_is 0; err_is <<EOF
tallowin: cannot read $work/missing.txt: No such file or directory
EOF
    out_has '#1  11..14  "sec"'; out_has '#1  16..17  "d"'

    STDIN="$work/load.txt" run "the default command is the interactive mode" --json --text abc
    code_is 0; out_has '{"matches":[]}'

    printf 'x\n:replace y\n:validate\n:paste\nunfinished' >"$work/nopattern.txt"
    STDIN="$work/nopattern.txt" run "errors do not end the session; the input may end in a block" repl
    code_is 0; out_has "text: 11 bytes, 1 line"
    printf ':replace y\n:validate\n' >"$work/nopattern.txt"
    STDIN="$work/nopattern.txt" run "no pattern yet" repl
    code_is 0; err_is <<'EOF'
tallowin: no pattern yet: type one first
tallowin: no pattern yet: type one first
EOF

    run "standard input cannot be the text" repl -
    code_is 2; err_has "the text cannot come from standard input"

    # With :json on, every failure answers with an error document.
    printf ':json on\n:bogus\n:validate\nb\n' >"$work/json_errors.txt"
    STDIN="$work/json_errors.txt" run "failures in JSON" repl --text abc
    code_is 0; out_is <<'EOF'
> :json on
json output on
> :bogus
{"error":"unknown command :bogus (:help lists them)"}
> :validate
{"error":"no pattern yet: type one first"}
> b
{"matches":[{"start":1,"end":2,"text":"b","groups":[]}]}
EOF
    err_is <<'EOF'
tallowin: unknown command :bogus (:help lists them)
tallowin: no pattern yet: type one first
EOF

    printf 'ab\0cb' >"$work/nul.txt"
    printf ':load %s\n' "$work/nul.txt" >"$work/load_nul.txt"
    STDIN="$work/load_nul.txt" run "the NUL warning names :find" repl
    code_is 0; err_is <<'EOF'
tallowin: warning: the text holds a NUL byte at offset 2; the system engine reads only the 2 bytes before it (:find reads the whole text)
EOF

    # A query that runs past a second says so on a terminal, and the note is
    # cleared before the answer. This one is held until its limit, and so
    # was still running at one second, whatever the speed of the machine.
    held_text
    printf '%s\n' "$HELD" >"$work/held_session.txt"
    name="a slow query says it is working"
    if command -v script >/dev/null; then
        local cmd
        printf -v cmd 'TALLOWIN_TEST_HOLD=%q %q repl %q --timeout 4 <%q' \
            "$HELD" "$TALLOWIN" "$work/held.txt" "$work/held_session.txt"
        script -qec "$cmd" /dev/null </dev/null >"$work/out" 2>&1
        grep -qF "timed out after 4 s" "$work/out" || fail "not stopped: $(cat -v "$work/out")"
        grep -qF $'working\xe2\x80\xa6 Ctrl-C stops\r\033[Ktallowin: timed out' "$work/out" ||
            fail "no working note, cleared before the answer: $(cat -v "$work/out")"
    else
        fail "script(1) is missing: the working note cannot be checked"
    fi
    STDIN="$work/held_session.txt" TALLOWIN_TEST_HOLD=$HELD run "no working note off a terminal" \
        repl "$work/held.txt" --timeout 1.5
    code_is 0; err_is <<'EOF'
tallowin: timed out after 1.5 s
EOF
}

# A query still running at its limit, whatever the speed of the machine: the
# host's test hook (TALLOWIN_TEST_HOLD, tools/worker.h) holds the worker of a
# query over a text with this pattern before it starts, until it is killed.
# Run on its own, the query would be quick.
HELD='(held)+'

# The text the held queries are asked about: a line of 1000 'a' and a 'b'.
held_text() { { repeat a 1000; printf 'b'; } >"$work/held.txt"; }

section_timeout() {
    held_text
    TALLOWIN_TEST_HOLD=$HELD run "a slow query is stopped at the limit" test --timeout 1 "$HELD" "$work/held.txt"
    code_is 2; out_empty; err_is <<'EOF'
tallowin: timed out after 1 s
EOF
    local proc
    for proc in /proc/[0-9]*; do # (procps may be missing on a fresh machine)
        if grep -qF -- "$work/held.txt" "$proc/cmdline" 2>/dev/null; then
            fail "the query process outlived tallowin ($proc)"
        fi
    done

    TALLOWIN_TEST_HOLD=$HELD run "the limit applies in the JSON form" \
        replace --json --timeout 0.5 "$HELD" x "$work/held.txt"
    code_is 2; out_is <<'EOF'
{"error":"timed out after 0.5 s"}
EOF
    err_is <<'EOF'
tallowin: timed out after 0.5 s
EOF

    printf '%s\n:timeout 0.5\n%s\n:timeout 60\nb$\n' "$HELD" "$HELD" >"$work/session.txt"
    STDIN="$work/session.txt" TALLOWIN_TEST_HOLD=$HELD run "the session goes on after a time-out" \
        repl "$work/held.txt" --timeout 1
    code_is 0; err_is <<'EOF'
tallowin: timed out after 1 s
tallowin: timed out after 0.5 s
EOF
    out_has '#1  1000..1001  "b"'

    # Only the held pattern is held: the same text with another one is answered.
    TALLOWIN_TEST_HOLD=$HELD run "a quick query within the limit" test --timeout 30 'b$' "$work/held.txt"
    code_is 0; out_has "1 match"
}

section_find() {
    run "backtracking matcher, human form" find '\bb\w+' --text 'a bob bill'
    code_is 0; err_empty; out_is <<'EOF'
2 matches
1 | a bob bill
  |   ^^^ ~~~~
#1  2..5  "bob"
#2  6..10  "bill"
EOF
    run "groups count capturing groups only" find --json '(?:x)(b)|(c)' --text 'xb c'
    code_is 0; out_is <<'EOF'
{"matches":[{"start":0,"end":2,"text":"xb","groups":[{"index":1,"start":1,"end":2,"text":"b"}]},{"start":3,"end":4,"text":"c","groups":[{"index":2,"start":3,"end":4,"text":"c"}]}]}
EOF
    run "empty matches move one byte on" find --json 'x*' --text 'ab'
    code_is 0; out_is <<'EOF'
{"matches":[{"start":0,"end":0,"text":"","groups":[]},{"start":1,"end":1,"text":"","groups":[]},{"start":2,"end":2,"text":"","groups":[]}]}
EOF
    run "an anchored pattern matches once" find --json '^a' --text 'aa'
    code_is 0; out_is <<'EOF'
{"matches":[{"start":0,"end":1,"text":"a","groups":[]}]}
EOF
    run "no match" find 'z' --text 'abc'
    code_is 1; out_is <<'EOF'
no match
EOF
    printf 'a\0b\0"q"' >"$work/nul.txt"
    run "the whole text, NUL bytes included" find --json 'b.|"' "$work/nul.txt"
    code_is 0; err_empty; out_is <<'EOF'
{"matches":[{"start":2,"end":4,"text":"b\u0000","groups":[]},{"start":4,"end":5,"text":"\"","groups":[]},{"start":6,"end":7,"text":"\"","groups":[]}]}
EOF
    run "NUL bytes shown escaped" find 'b.' "$work/nul.txt"
    code_is 0; out_has '1 | a\x00b\x00"q"'
    run "a pattern the matcher refuses" find 'a)' --text 'a'
    code_is 2; out_empty; err_is <<'EOF'
tallowin: invalid pattern: trailing junk at ')'
EOF
    { repeat a 3000; printf 'b'; } >"$work/deep.txt"
    run "the matcher's budget runs out" find 'a*b' "$work/deep.txt"
    code_is 2; out_empty; err_is <<'EOF'
tallowin: the backtracking matcher gave up searching from byte 0: its step budget ran out or a repeat passed 2048 iterations
EOF
    STDIN="$work/deep.txt" run "text from standard input" find --json 'b$'
    code_is 0; out_is <<'EOF'
{"matches":[{"start":3000,"end":3001,"text":"b","groups":[]}]}
EOF

    run "help tells the matcher's rules" find --help
    code_is 0
    out_has '.*error finds nothing in "an error"'; out_has '(a|ab)c does not match "abc"'
    out_has 'brackets byte by byte: no classes such as [:digit:]'; out_has 'cuts a repeat at 2,048 iterations'
    # A repeat cut at 2,048 iterations ends the match there; such a match is
    # not listed as if it were whole.
    run "a match cut at the repeat limit" find 'a*' "$work/deep.txt"
    code_is 2; out_empty; err_is <<'EOF'
tallowin: the backtracking matcher cut the match at 0..2048 short: a repeat reached 2048 iterations or the step budget ran out; the search stops there
EOF
    run "a cut match, --json" find --json 'a*' "$work/deep.txt"
    code_is 2; out_is <<'EOF'
{"error":"the backtracking matcher cut the match at 0..2048 short: a repeat reached 2048 iterations or the step budget ran out; the search stops there"}
EOF
    { printf 'x\n'; repeat a 3000; } >"$work/after_x.txt"
    run "the matches before a cut one are listed" find 'x|a+' "$work/after_x.txt"
    code_is 2; out_has '#1  0..1  "x"'; ! grep -q '^#2' "$work/out" || fail "a cut match listed"
    err_is <<'EOF'
tallowin: the backtracking matcher cut the match at 2..2050 short: a repeat reached 2048 iterations or the step budget ran out; the search stops there
EOF
    # Cut inside, a match can also end before the cut: the inner repeat stops,
    # its 'b' fails, and the outer repeat ends with the one iteration it had.
    { printf 'ab'; repeat a 3000; printf 'b'; } >"$work/ab_deep.txt"
    run "a match cut where it does not end" find '(?:a*b)*' "$work/ab_deep.txt"
    code_is 2; out_empty; err_has "cut the match at 0..2 short"
    run "a long match within the limits is whole" find --json '(?:aa)*b' "$work/deep.txt"
    code_is 0; err_empty; out_has '{"matches":[{"start":0,"end":3001,'
    # The check appends to each top-level alternative: it must keep a final
    # backslash a byte, and the matches as they are.
    run "a cut match, after a final backslash" find 'a*|\' "$work/deep.txt"
    code_is 2; out_empty; err_has "cut the match at 0..2048 short"
    run "a final backslash, a top-level alternative" find --json 'z|a\' --text 'a\z'
    code_is 0; out_is <<'EOF'
{"matches":[{"start":0,"end":2,"text":"a\\","groups":[]},{"start":2,"end":3,"text":"z","groups":[]}]}
EOF
    # On fewer bytes than the repeat limit needs, only the budget can run out.
    repeat a 1000 >"$work/a1000.txt"
    run "the step budget runs out" find "$(for _ in $(seq 500); do printf 'x?'; done)y" "$work/a1000.txt"
    code_is 2; out_empty; err_is <<'EOF'
tallowin: the backtracking matcher's step budget ran out searching from byte 0
EOF

    # The backtracking matcher numbers capturing groups only.
    run "groups past the 16th, capturing ones" find "(?:x)?$(printf '(%s)' a b c d e f g h i j k l m n o p q r)" \
        --text abcdefghijklmnopqr
    code_is 0; err_is <<'EOF'
tallowin: note: groups 17 and 18 are not reported (the library reports groups 1 to 16)
EOF

    # A listing has one step budget (8 a byte + 1,000,000) for all of its
    # searches. Here each start position in a run of b costs the 50 repeats
    # about 100,000 steps and ends in an empty match, so a budget per search
    # would list 8,193 matches at 800 million steps; the listing's budget
    # runs out at the 11th search and says so, the matches before listed.
    { for _ in 1 2 3 4 5 6 7 8; do repeat b 999; printf ' '; done; repeat ' ' 192; } >"$work/b_runs.txt"
    local costly
    costly="$(for _ in $(seq 50); do printf '(?:b*c|)'; done)|b"
    run "a listing's searches share one budget" find --max 0 "$costly" "$work/b_runs.txt"
    code_is 2; out_has '#1  0..0 (line 1)  ""'; out_has '#10  9..9 (line 1)  ""'
    ! grep -q '^#11 ' "$work/out" || fail "listed past the budget"
    err_is <<'EOF'
tallowin: the backtracking matcher gave up searching from byte 10: its step budget ran out or a repeat passed 2048 iterations
EOF
    printf ':max 0\n:find %s\n' "$costly" >"$work/costly_session.txt"
    STDIN="$work/costly_session.txt" run ":find shares it too" repl "$work/b_runs.txt"
    code_is 0; out_has '#10  9..9 (line 1)  ""'
    ! grep -q '^#11 ' "$work/out" || fail ":find listed past the budget"
    err_is <<'EOF'
tallowin: the backtracking matcher gave up searching from byte 10: its step budget ran out or a repeat passed 2048 iterations
EOF
    # Each search tries the twelve alternatives at its position, 23 steps
    # for a match a byte long: 50,000 of them take 1,150,000 of the
    # listing's 1,400,000. The listing is whole: nothing but the matcher's
    # own searches spends from the budget (a check that cost a step more per
    # alternative would take 1,850,000 and stop at byte 37,837).
    repeat z 50000 >"$work/z50000.txt"
    run "a listing whole within its budget, twelve alternatives" find --json 'a|b|c|d|e|f|g|h|i|j|k|z' \
        "$work/z50000.txt"
    code_is 0; err_empty; out_has '{"start":49999,"end":50000,"text":"z","groups":[]}]}'
    # 500 capturing ones: the first search takes half the budget.
    costly="$(for _ in $(seq 500); do printf '(b*c|)'; done)|b"
    run "a listing's budget, 500 alternatives" find "$costly" "$work/b_runs.txt"
    code_is 2; out_has '#1  0..0 (line 1)  ""'; ! grep -q '^#2 ' "$work/out" || fail "listed past the budget"
    err_is <<'EOF'
tallowin: note: groups 17 to 500 are not reported (the library reports groups 1 to 16)
tallowin: the backtracking matcher gave up searching from byte 1: its step budget ran out or a repeat passed 2048 iterations
EOF
}

section_validate() {
    run "valid" validate '(?i)\bword\b'
    code_is 0; err_empty; out_is <<'EOF'
valid
EOF
    "$CLI_DOC" error 'a(' <(printf 'x') >"$work/lib_message"
    run "refused by the system engine" validate 'a('
    code_is 1; err_empty
    { printf 'invalid: '; sed 's/^invalid pattern: //' "$work/lib_message"; } | out_is
    run "refused by the backtracking parser only" validate 'a)'
    code_is 1; out_is <<'EOF'
invalid: NFA reject (engine ok): trailing junk at ')'
EOF
    run "an empty pattern is valid" validate ''
    code_is 0
    run "validate takes one pattern" validate a b
    code_is 2; err_has "too many arguments"
    run "validate reads no text" validate a --text b
    code_is 2; err_has "--text does not apply here"
}

section_generate() {
    run "from arguments" generate 2024-01-05 1999-12-31
    code_is 0; err_empty; out_is <<'EOF'
pattern  ^\d{4}-\d{2}-\d{2}$
verbose  (?x)
         ^
           \d{4}-\d{2}-\d{2}
         $
EOF
    cp "$work/out" "$work/from_args"
    printf '2024-01-05\r\n1999-12-31\r\n' >"$work/lines.txt"
    run "from a file of lines (CR LF)" generate --from "$work/lines.txt"
    code_is 0; cmp -s "$work/from_args" "$work/out" || fail "differs from the arguments' result"
    printf '  ["2024-01-05","1999-12-31"]\n' >"$work/array.json"
    run "from a JSON array" generate --from "$work/array.json"
    code_is 0; cmp -s "$work/from_args" "$work/out" || fail "differs from the arguments' result"
    STDIN="$work/lines.txt" run "from standard input" generate --from -
    code_is 0; cmp -s "$work/from_args" "$work/out" || fail "differs from the arguments' result"

    run "no examples" generate
    code_is 2; err_has "tallowin generate: no examples"
    run "arguments and --from" generate a --from "$work/lines.txt"
    code_is 2; err_has "not both"
    printf '' >"$work/none.txt"
    run "an empty file" generate --from "$work/none.txt"
    code_is 2; err_has "holds no examples"
    run "not UTF-8" generate ok $'\xff'
    code_is 2; err_is <<'EOF'
tallowin: example 1 is not valid UTF-8 (examples reach the library as JSON)
EOF
    run "the library's limits and messages" generate $(seq 1 65)
    code_is 2; out_empty; err_is <<'EOF'
tallowin: too many examples (max 64)
EOF
    printf '["a", 5]' >"$work/bad.json"
    run "a JSON array with a number" generate --from "$work/bad.json"
    code_is 2; err_is <<'EOF'
tallowin: example 1 is not a string
EOF
    printf '[1,' >"$work/broken.json"
    run "broken JSON" generate --from "$work/broken.json"
    code_is 2; err_is <<'EOF'
tallowin: invalid JSON
EOF
}

section_replace() {
    local mail='mail alice@example.com, bob@test.com'
    run "group references expand by default" replace '(\w+)@(\w+)\.com' '${2}:$1 [$&|$0] $$ $ \1' --text "$mail"
    code_is 0; out_is <<'EOF'
mail example:alice [alice@example.com|alice@example.com] $ $ \1, test:bob [bob@test.com|bob@test.com] $ $ \1
EOF
    err_is <<'EOF'
2 replacements
EOF
    run "a group that did not take part expands to nothing" replace '(a)|(b)' '[$1$2]' --text 'abc'
    code_is 0; out_is <<'EOF'
[a][b]c
EOF
    run "groups numbered as the system engine numbers them" replace '(?:a)(b)' '<$2>' --text 'xab'
    code_is 0; out_is <<'EOF'
x<b>
EOF
    printf 'one two\nthree\n' >"$work/words.txt"
    STDIN="$work/words.txt" run "the text from standard input" replace '(\w+)' '($1)' -
    code_is 0; out_is <<'EOF'
(one) (two)
(three)
EOF
    err_is <<'EOF'
3 replacements
EOF

    run "a group the pattern does not have" replace '(a)' '<$2>' --text a
    code_is 2; out_empty; err_is <<'EOF'
tallowin replace: unknown group 2 at offset 1
usage: tallowin replace PATTERN TEMPLATE [FILE|-]
(tallowin replace --help tells more)
EOF
    run "a group the pattern does not have, no match" replace '(a)' 'x${12}' --text zzz
    code_is 2; out_empty; err_has "tallowin replace: unknown group 12 at offset 1"
    run "a malformed reference" replace a '${1' --text a
    code_is 2; out_empty; err_has "tallowin replace: malformed group reference at offset 0"
    run "a malformed reference, --json" replace --json a 'ab${x}' --text a
    code_is 2; out_is <<'EOF'
{"error":"malformed group reference at offset 2"}
EOF
    err_has "tallowin replace: malformed group reference at offset 2"
    "$CLI_DOC" error 'a(' <(printf 'x') >"$work/lib_message"
    run "the pattern's error comes before the template's" replace 'a(' '$5' --text abc
    code_is 2; out_empty; { printf 'tallowin: '; cat "$work/lib_message"; } | err_is

    run "--literal keeps the template as it is" replace --literal '(a)' '<$2>${' --text ba
    code_is 0; out_is <<'EOF'
b<$2>${
EOF
    run "--literal applies to replace alone" test a --text a --literal
    code_is 2; err_has "tallowin test: --literal does not apply here"

    printf '%s\n' "$mail" >"$work/mail.txt"
    same_as_library "replace --json" substitute '(\w+)@' '<$1>' "$work/mail.txt" -- \
        replace --json '(\w+)@' '<$1>' "$work/mail.txt"
    code_is 0
    same_as_library "replace --json, every kind of reference" substitute '(\w+)@(\w+)' '$$$0${2}$1$&$' \
        "$work/mail.txt" -- replace --json '(\w+)@(\w+)' '$$$0${2}$1$&$' "$work/mail.txt"
    code_is 0
    same_as_library "replace --json, no match" substitute '(z)' '$1' "$work/mail.txt" -- \
        replace --json '(z)' '$1' "$work/mail.txt"
    code_is 1

    printf 'an\n:replace <$0>\n:literal on\n:replace <$0>\n:literal\n(a)(n)\n:replace $2$1\n:replace $3\n:literal bogus\n' \
        >"$work/literal.txt"
    STDIN="$work/literal.txt" run ":replace and :literal" repl --text 'banana'
    code_is 0; out_is <<'EOF'
> an
2 matches
1 | banana
  |  ^^~~
#1  1..3  "an"
#2  3..5  "an"
> :replace <$0>
2 replacements
result: 10 bytes, 1 line
1 | b<an><an>a
> :literal on
:replace takes its text literally
> :replace <$0>
2 replacements
result: 10 bytes, 1 line
1 | b<$0><$0>a
> :literal
:replace expands $0, $1..., ${N} and $$
> (a)(n)
2 matches
1 | banana
  |  ^^~~
#1  1..3  "an"
    group 1  1..2  "a"
    group 2  2..3  "n"
#2  3..5  "an"
    group 1  3..4  "a"
    group 2  4..5  "n"
> :replace $2$1
2 replacements
result: 6 bytes, 1 line
1 | bnanaa
> :replace $3
> :literal bogus
EOF
    err_is <<'EOF'
tallowin: unknown group 3 at offset 0
tallowin: :literal takes on or off
EOF
    printf ':help\n' >"$work/help.txt"
    STDIN="$work/help.txt" run ":help names :literal" repl
    code_is 0; out_has ':literal [on|off]'; out_has ':replace TEMPLATE'
}

section_check() {
    run "accepted, with warnings under their spans" check '[\d]+\t(?:a)(b)'
    code_is 0; err_empty; out_is <<'EOF'
system engine: accepted
backtracking matcher: accepted
3 warnings
escape-in-brackets: inside brackets '\d' is a backslash and 'd': both matchers read brackets byte by byte
  [\d]+\t(?:a)(b)
   ^^
plain-escape: '\t' matches the text 't', not a tab
  [\d]+\t(?:a)(b)
       ^^
numbered-non-capturing: the system engine numbers '(?:' too: the next capturing group is its group 2 (group 1 on the backtracking matcher)
  [\d]+\t(?:a)(b)
         ^^^
EOF
    run "no warnings" check '^a+$'
    code_is 0; out_is <<'EOF'
system engine: accepted
backtracking matcher: accepted
no warnings
EOF
    "$CLI_DOC" error 'a(' <(printf 'x') >"$work/lib_message"
    run "refused by both, a caret under each error" check 'a('
    code_is 1; err_empty
    { printf 'system engine: refused: '; sed 's/^invalid pattern: //' "$work/lib_message"
      printf '  a(\n   ^\nbacktracking matcher: refused: unclosed group\n  a(\n   ^\nno warnings\n'; } | out_is
    run "an error whose place is not known has no caret" check '(a)\1'
    code_is 1; out_is <<'EOF'
system engine: refused: back-references are not supported
backtracking matcher: accepted
no warnings
EOF
    # Wide characters take two columns, escapes as many as they show.
    run "carets count display columns" check $'日\x01)'
    code_is 1; out_is <<'EOF'
system engine: accepted
backtracking matcher: refused: trailing junk at ')'
  日\x01)
        ^
no warnings
EOF
    for p in '[\d]+\t(?:a)(b)' 'a(' 'a)' '(a)\1' 'é\<x+?' 'x{2,1}' ''; do
        same_as_library "check --json '$p'" check "$p" -- check --json "$p"
    done
    run "check --json exit code, valid" check --json 'a+'
    code_is 0
    run "check --json exit code, invalid" check --json 'a)'
    code_is 1
    run "check takes one pattern" check a b
    code_is 2; err_has "tallowin check: too many arguments"
    run "check reads no text" check a --text b
    code_is 2; err_has "--text does not apply here"
}

section_explain() {
    run "an outline, a line per part" explain '(?i)(?:a)(b|[^0-9])+?$'
    code_is 0; err_empty; out_is <<'EOF'
  (?i)  flags: i (letters match regardless of case)
  (?:a)(b|[^0-9])+?$  a sequence
!   (?:a)  a non-capturing group (the system engine numbers it 1)  [group 1 on the system engine, none on the backtracking matcher]
      a  'a'
!   (b|[^0-9])+?  one or more repeats of group 1, as few as possible (the system engine takes as many as it can)
      (b|[^0-9])  capturing group 1 (group 2 on the system engine)  [group 2 on the system engine, 1 on the backtracking matcher]
        b|[^0-9]  one of the alternatives, the first that matches on the backtracking matcher
          b  'b'
          [^0-9]  a character not in [0-9]
    $  the end of the text
! where the system engine reads the pattern otherwise:
  (?:a)  the system engine numbers '(?:' too: the next capturing group is its group 2 (group 1 on the backtracking matcher)
  (b|[^0-9])+?  the system engine ignores the lazy mark: its repeat takes the longest match
EOF
    run "the same numbers are shown once" explain '(a)|()'
    code_is 0; out_is <<'EOF'
  (a)|()  one of the alternatives, the first that matches on the backtracking matcher
    (a)  capturing group 1
      a  'a'
    ()  capturing group 2
      (empty)  the empty string
EOF
    run "refused, with the message and a caret" explain $'日)'
    code_is 1; err_empty; out_is <<'EOF'
refused by the backtracking matcher: trailing junk at ')'
  日)
    ^
EOF
    for p in '(?i)(?:a)(b|[^0-9])+?$' '\bx{2,5}\B' '[^a-c_]|.*z' 'a)' '((' ''; do
        same_as_library "explain --json '$p'" explain "$p" -- explain --json "$p"
    done
    run "explain --json exit code, refused" explain --json '(('
    code_is 1
    run "explain --json exit code" explain --json 'a'
    code_is 0
    run "explain takes one pattern" explain
    code_is 2; err_has "tallowin explain: too few arguments"
}

if ! declare -F "section_$section" >/dev/null; then
    echo "no section '$section'" >&2
    exit 2
fi
"section_$section"
if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s) in section $section" >&2
    exit 1
fi
echo "section $section: all cases passed"
