#!/usr/bin/env bash
# debian-archive.sh on sample apt sources, one-line and deb822: the release's
# own archive is found among security, updates and other vendors' entries,
# written with its codename or with a suite name that apt's release
# information gives that codename, and sources without one stop with a
# message that says so.
set -uo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/debian-archive.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED-OUTPUT-OR-!MESSAGE-PART, with the case's sources in $work/case
check() {
  local name=$1 expected=$2 out status
  out=$(APT_CONFIG=$work/case/apt.conf "$script" bookworm 2>"$work/case/err"); status=$?
  if [ "${expected:0:1}" = '!' ]; then
    if [ $status -eq 0 ] || ! grep -qF -- "${expected:1}" "$work/case/err"; then
      echo "FAILED $name: expected failure with '${expected:1}', got status $status, '$out', $(cat "$work/case/err")"
      failures=$((failures + 1))
    fi
  elif [ $status -ne 0 ] || [ "$out" != "$expected" ]; then
    echo "FAILED $name: expected '$expected', got status $status, '$out', $(cat "$work/case/err")"
    failures=$((failures + 1))
  fi
}

# sources: a fresh case whose one-line list is $list and whose deb822 file is
# $deb822; apt's lists (the release information) and caches are the case's own.
sources() {
  rm -rf "$work/case"
  mkdir -p "$work/case/parts" "$work/case/lists" "$work/case/cache"
  printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\nDir::State::lists "%s";\nDir::Cache "%s";\n' \
    "$work/case/sources.list" "$work/case/parts" "$work/case/lists" "$work/case/cache" >"$work/case/apt.conf"
  printf '%s' "${list:-}" >"$work/case/sources.list"
  [ -z "${deb822:-}" ] || printf '%s' "$deb822" >"$work/case/parts/debian.sources"
}

# release HOST-AND-PATH SUITE CODENAME: the release information apt keeps for
# an entry after an update (its Release file and an empty index of main).
release() {
  local file arch
  file=$work/case/lists/${1//\//_}_dists_$2
  arch=$(APT_CONFIG=$work/case/apt.conf apt-config shell arch APT::Architecture | sed "s/^arch='\(.*\)'$/\1/")
  printf 'Origin: Debian\nSuite: %s\nCodename: %s\nComponents: main\nArchitectures: %s\n' "$2" "$3" "$arch" \
    >"${file}_Release"
  : >"${file}_main_binary-${arch}_Packages"
}

list='' deb822='Types: deb
URIs: http://security.mirror.test/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://vendor.test/apt
Suites: nodistro
Components: main

Types: deb
URIs: http://mirror-a.test/debian/
Suites: bookworm bookworm-updates
Components: main contrib
'
sources; check "deb822" "http://mirror-a.test/debian"

list='deb http://security.mirror.test/debian-security bookworm-security main
deb [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://mirror-b.test/debian bookworm contrib main
deb http://mirror-b.test/debian bookworm-updates main
' deb822=''
sources; check "one-line" "http://mirror-b.test/debian"

list='deb http://mirror-c.test/debian bookworm-updates main
deb-src http://mirror-c.test/debian bookworm main
deb http://mirror-c.test/debian bookworm contrib
' deb822='Types: deb
URIs: http://security.mirror.test/debian-security
Suites: bookworm-security
Components: main
'
sources; check "no release archive" "!name no archive of Debian bookworm"

list='' deb822=''
sources; check "no sources" "!name no archive of Debian bookworm"

# Written by the suite's name: found by the codename of its release information.
list='' deb822='Types: deb
URIs: http://mirror-d.test/debian
Suites: oldstable oldstable-updates
Components: main
'
sources
release mirror-d.test/debian oldstable bookworm
release mirror-d.test/debian oldstable-updates bookworm-updates
check "suite name" "http://mirror-d.test/debian"

# Without release information (before apt-get update) a suite name says
# nothing; and a suite name of another release is not this one.
sources; check "suite name, no release information" "!name no archive of Debian bookworm"
list='deb http://mirror-e.test/debian stable main
' deb822=''
sources
release mirror-e.test/debian stable trixie
check "another release's suite name" "!name no archive of Debian bookworm"

list='not a sources line
' deb822=''
sources; check "unreadable" "!apt cannot read its sources"

[ $failures -eq 0 ] && echo ok
