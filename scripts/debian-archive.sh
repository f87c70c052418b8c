#!/usr/bin/env bash
# debian-archive.sh CODENAME: prints the address of the Debian archive that
# apt installs CODENAME's main packages from, as apt itself reads its sources
# (one-line and deb822 files alike, the suite named by its codename or, as
# apt's release information tells, by another name such as oldstable;
# APT_CONFIG points apt elsewhere). Fails with a message saying so when apt's
# sources name no such archive.
set -euo pipefail
codename=${1:?usage: debian-archive.sh CODENAME}

# Each entry by the suite it is written with ("deb bookworm main URI"), and,
# where apt has the release's information (after an apt-get update), by the
# codename that gives: an entry written "oldstable" is found as bookworm too.
if ! written=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(COMPONENT) $(REPO_URI)'); then
  echo "scripts/setup.sh: apt cannot read its sources (see its errors above); mend them, then run again" >&2
  exit 1
fi
named=$(apt-get indextargets --format '$(TARGET_OF) $(CODENAME) $(COMPONENT) $(REPO_URI)' 2>/dev/null) || named=""
# The release itself: not its -updates or -security suites (their codenames
# are bookworm-updates and bookworm-security), nor other vendors' suites.
archive=$(printf '%s\n%s\n' "$written" "$named" |
  awk -v release="$codename" '$1 == "deb" && $2 == release && $3 == "main" { print $4; exit }')
if [ -z "$archive" ]; then
  echo "scripts/setup.sh: the Windows build needs Debian's source packages, but apt's sources name no" \
       "archive of Debian $codename (a 'deb' entry for suite $codename, or for a suite apt's release information" \
       "names so, component main) to fetch them from;" \
       "add the archive this machine installs from to /etc/apt/sources.list.d/, then run again" >&2
  exit 1
fi
echo "${archive%/}"
