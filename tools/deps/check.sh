#!/bin/sh
# Checks that the Debian packages of a list are installed, by one quick probe
# each (no package-manager call while everything is there), and installs the
# missing ones with apt-get: as root, else through sudo; where neither can be
# done it stops with the command to run.
#   check.sh [--list FILE] [--no-install] [--verbose] [PACKAGE...]
# Without PACKAGE: every package of the list that is not marked optional.
# --no-install: only say what is missing and how to install it.
# --verbose: say so also when everything is there (builds want silence).
# Exit status 0 when everything asked for is there (at the end).
set -u

say() { printf 'deps: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

case $0 in */*) list=${0%/*}/debian.txt ;; *) list=debian.txt ;; esac
install=yes verbose=no
while [ $# -gt 0 ]; do
    case $1 in
        --list) [ $# -ge 2 ] || die "--list needs a file"; list=$2; shift 2 ;;
        --no-install) install=no; shift ;;
        --verbose) verbose=yes; shift ;;
        --) shift; break ;;
        -*) die "unknown option $1 (usage: check.sh [--list FILE] [--no-install] [--verbose] [PACKAGE...])" ;;
        *) break ;;
    esac
done
[ -r "$list" ] || die "cannot read the package list $list"

# A probe is an absolute path (a glob may stand for a version) or a command.
present() {
    # shellcheck disable=SC2086 # unquoted on purpose: the glob expands
    case $1 in
        /*) set -- $1; [ -e "$1" ] ;;
        *) command -v "$1" >/dev/null 2>&1 ;;
    esac
}

# Asked for: named on the command line, or not optional when none are named.
wanted() {
    w_pkg=$1 w_mark=$2
    shift 2
    if [ $# -eq 0 ]; then [ "$w_mark" != optional ]; return; fi
    for name; do [ "$name" = "$w_pkg" ] && return 0; done
    return 1
}

missing='' probes='' listed='' n=0 checked=0
while read -r pkg probe mark extra || [ -n "${pkg:-}" ]; do
    n=$((n + 1))
    case $pkg in '' | '#'*) continue ;; esac
    [ -n "$probe" ] || die "$list:$n: $pkg has no probe"
    case $mark$extra in '' | optional) ;; *) die "$list:$n: after the probe only 'optional' may stand, not '$mark $extra'" ;; esac
    listed="$listed $pkg "
    wanted "$pkg" "$mark" "$@" || continue
    checked=$((checked + 1))
    if ! present "$probe"; then
        missing="$missing $pkg"
        probes="$probes $pkg:$probe"
    fi
done <"$list"

for name; do
    case $listed in *" $name "*) ;; *) die "$name is not in $list" ;; esac
done
if [ -z "$missing" ]; then
    [ $verbose = yes ] && say "all $checked packages asked for are installed (the list: $list)"
    exit 0
fi

missing=${missing# }
for p in $probes; do say "missing ${p%%:*} (no ${p#*:})"; done
get="apt-get install -y --no-install-recommends $missing"

command -v apt-get >/dev/null 2>&1 ||
    die "no apt-get on this machine: install the same from its own packages (the list is $list)"
if [ "$(id -u)" = 0 ]; then
    sudo=
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo "
else
    say "not root and no sudo here; run as root:"
    printf "  su -c 'apt-get update && %s'\n" "$get" >&2
    exit 1
fi
if [ $install = no ]; then
    say "install with:"
    printf '  %sapt-get update && %s%s\n' "$sudo" "$sudo" "$get" >&2
    exit 1
fi

say "installing: $missing"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086 # "sudo " and the command split into words
if ! ${sudo}apt-get update || ! ${sudo}$get; then
    say "the install failed (see above); mend the cause and run again:"
    printf '  %sapt-get update && %s%s\n' "$sudo" "$sudo" "$get" >&2
    exit 1
fi

left=
for p in $probes; do present "${p#*:}" || left="$left ${p%%:*} (no ${p#*:})"; done
[ -z "$left" ] || die "installed, yet still missing:$left; is the probe in $list right?"
say "installed: $missing"
