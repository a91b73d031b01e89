#!/bin/sh
# Tests check.sh against a made-up package list, with stand-ins for id,
# apt-get and sudo on a PATH of their own: no network, no real install.
#   check_test.sh [CHECK_SCRIPT]
set -u
check=$(cd "$(dirname -- "$0")" && pwd)/check.sh
[ $# -ge 1 ] && check=$1
shell=$(command -v sh)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/have/lib/1.2" "$tmp/pkgs"
: >"$tmp/have/lib/1.2/libx.a"
cat >"$tmp/list.txt" <<EOF
# a comment, then a blank line

present-path     $tmp/have
present-glob     $tmp/have/lib/*/libx.a
present-command  fake-tool
bogus-a          $tmp/pkgs/bogus-a
bogus-b          $tmp/pkgs/bogus-b
extra            $tmp/pkgs/extra     optional
EOF
printf 'last-line %s/pkgs/last-line' "$tmp" >"$tmp/no-newline.txt"
printf 'no-probe\n' >"$tmp/bad.txt"
printf 'pkg /x   sometimes\n' >"$tmp/bad-mark.txt"

# The stand-in apt-get logs its call; "works" installs by making each
# package's probe file, "noop" installs nothing, "fail" fails.
fake_bin() { # uid, sudo (yes/no), apt-get (works/noop/fail/none)
    bin=$tmp/bin
    rm -rf "$bin" "$tmp/pkgs" "$tmp/log"
    mkdir -p "$bin" "$tmp/pkgs"
    : >"$tmp/log"
    printf '#!%s\necho %s\n' "$shell" "$1" >"$bin/id"
    printf '#!%s\n' "$shell" >"$bin/fake-tool"
    if [ "$2" = yes ]; then
        printf '#!%s\necho sudo >>"%s"\nexec "$@"\n' "$shell" "$tmp/log" >"$bin/sudo"
    fi
    if [ "$3" != none ]; then
        cat >"$bin/apt-get" <<EOF
#!$shell
echo "apt-get \$*" >>"$tmp/log"
[ $3 = fail ] && exit 100
[ $3 = works ] && [ "\$1" = install ] && for p; do case \$p in -*|install) ;; *) : >"$tmp/pkgs/\$p" ;; esac; done
exit 0
EOF
    fi
    chmod +x "$bin"/*
}

passed=0 failed=0
fail() { ok=no; printf 'FAIL %s: %s\n' "$name" "$*"; }

# name | uid | sudo | apt-get | status | apt-get calls (";" between) | text in the messages | arguments
cases() {
    cat <<EOF
all there, optional left out|1000|no|works|0|||--list $tmp/list.txt present-path present-glob present-command
as root: update, then install|0|no|works|0|apt-get update;apt-get install -y --no-install-recommends bogus-a bogus-b|installed: bogus-a bogus-b|--list $tmp/list.txt
--verbose says when all is there|1000|no|works|0||all 3 packages asked for are installed|--list $tmp/list.txt --verbose present-path present-glob present-command
through sudo when not root|1000|yes|works|0|sudo;apt-get update;sudo;apt-get install -y --no-install-recommends bogus-a bogus-b|missing bogus-a (no $tmp/pkgs/bogus-a)|--list $tmp/list.txt
neither root nor sudo: the command to run|1000|no|works|1||su -c 'apt-get update && apt-get install -y --no-install-recommends bogus-a bogus-b'|--list $tmp/list.txt
only what is named, optional included|0|no|works|0|apt-get update;apt-get install -y --no-install-recommends extra|installing: extra|--list $tmp/list.txt extra present-path
--no-install says and stops|0|no|works|1||  apt-get update && apt-get install -y --no-install-recommends extra|--list $tmp/list.txt --no-install extra
--no-install through sudo|1000|yes|works|1||  sudo apt-get update && sudo apt-get install -y --no-install-recommends bogus-b|--list $tmp/list.txt --no-install bogus-b
install that leaves a probe missing|0|no|noop|1|apt-get update;apt-get install -y --no-install-recommends bogus-a|installed, yet still missing: bogus-a|--list $tmp/list.txt bogus-a
failed install gives the command again|0|no|fail|1|apt-get update|the install failed|--list $tmp/list.txt bogus-a
no apt-get|0|no|none|1||no apt-get on this machine|--list $tmp/list.txt bogus-a
last line without a line feed|0|no|works|0|apt-get update;apt-get install -y --no-install-recommends last-line|installing: last-line|--list $tmp/no-newline.txt
unknown package|0|no|works|1||nosuch is not in $tmp/list.txt|--list $tmp/list.txt nosuch
line without a probe|0|no|works|1||$tmp/bad.txt:1: no-probe has no probe|--list $tmp/bad.txt
unknown mark|0|no|works|1||$tmp/bad-mark.txt:1: after the probe only 'optional' may stand|--list $tmp/bad-mark.txt
missing list|0|no|works|1||cannot read the package list $tmp/none.txt|--list $tmp/none.txt
EOF
}

cases | while IFS='|' read -r name uid sudo apt want calls text args; do
    fake_bin "$uid" "$sudo" "$apt"
    # shellcheck disable=SC2086 # the arguments split into words
    PATH=$tmp/bin "$shell" "$check" $args >"$tmp/out" 2>"$tmp/err"
    status=$?
    got_calls=$(tr '\n' ';' <"$tmp/log")
    ok=yes
    [ "$status" = "$want" ] || fail "status $status, want $want"
    [ "$got_calls" = "${calls:+$calls;}" ] || fail "apt-get calls '$got_calls', want '$calls'"
    [ -s "$tmp/out" ] && fail "printed on standard output: $(cat "$tmp/out")"
    if [ -z "$text" ]; then
        [ -s "$tmp/err" ] && fail "said something: $(cat "$tmp/err")"
    elif ! grep -qF -- "$text" "$tmp/err"; then
        fail "no '$text' in: $(cat "$tmp/err")"
    fi
    if [ $ok = yes ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    echo "$passed $failed" >"$tmp/count"
done
read -r passed failed <"$tmp/count"
echo "deps check: $passed passed, $failed failed"
[ "$failed" = 0 ]
