#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks it with the validators and
# lintian, checks the manual pages against the programs' --help and that everything carries one
# version, and runs the programs from the unpacked package on a generated 120 BPM track: the
# analyser, and the desktop program with the setting the analyser suggests.
#   check_package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
id=org.kolibri_team.Kolibri

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
test_work package

echo "== package"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack"
fi
debs=("$work"/out/kolibri_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "no single kolibri_*.deb: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends

echo "== dependencies found by dpkg-shlibdeps"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for library in libc6 libqt6widgets6 libpulse0 libasound2 libsndfile1 libsoxr0 libx11-6; do
  grep -qx "$library" <<<"$names" || fail "Depends lacks $library: $depends"
done

echo "== description"
# It names every way the lights and the tempo leave the program.
description=$(dpkg-deb -f "$deb" Description)
for output in "parallel port" DMX512 "Open Lighting Architecture" OSC "Ableton Link" \
  "browser remote"; do
  grep -qF "$output" <<<"$(tr '\n' ' ' <<<"$description" | tr -s ' ')" ||
    fail "the description does not name $output"
done

echo "== files"
dpkg-deb -x "$deb" "$work/root"
root=$work/root
for file in usr/bin/kolibri usr/bin/kolibri-analyze \
  usr/share/applications/$id.desktop usr/share/icons/hicolor/scalable/apps/$id.svg \
  usr/share/metainfo/$id.metainfo.xml usr/share/man/man1/kolibri.1.gz \
  usr/share/man/man1/kolibri-analyze.1.gz usr/share/doc/kolibri/copyright \
  usr/share/doc/kolibri/changelog.Debian.gz; do
  [[ -f "$root/$file" ]] || fail "missing /$file"
done
for program in kolibri kolibri-analyze; do
  # Hardened: read-only relocations and every symbol bound at start.
  flags=$(readelf -d "$root/usr/bin/$program")
  grep -q 'BIND_NOW' <<<"$flags" || fail "$program is not linked with -z now"
  readelf -lW "$root/usr/bin/$program" | grep -q GNU_RELRO || fail "$program has no RELRO"
done

echo "== the service"
# Installed, but not enabled: no symlink of a target's wants, no enabling in the scripts.
cmp "$root/usr/lib/systemd/system/kolibri.service" "$(dirname "$0")/../../packaging/kolibri.service" ||
  fail "the package's unit is not packaging/kolibri.service"
if find "$root" -path '*.wants*' | grep -q .; then fail "the package enables the service"; fi
dpkg-deb -e "$deb" "$work/control"
[[ -x "$work/control/postinst" ]] || fail "no postinst"
if grep -v '^ *#' "$work/control/postinst" | grep -Eq 'systemctl|deb-systemd-helper'; then
  fail "the postinst touches the service"
fi
# The postinst on a copy of /etc, in a mount namespace of its own: it makes the system user
# kolibri (twice run, once made) in the audio and lp groups.
cp -a /etc "$work/etc"
# shellcheck disable=SC2016
unshare -m bash -c 'mount --bind "$1" /etc && "$2" configure && "$2" configure &&
  getent passwd kolibri && id kolibri' _ "$work/etc" "$work/control/postinst" >"$work/user.txt" ||
  fail "the postinst failed: $(cat "$work/user.txt")"
cat "$work/user.txt"
IFS=: read -r _ _ uid gid _ home shell < <(head -1 "$work/user.txt")
((uid < 1000)) || fail "kolibri is not a system user (uid $uid)"
[[ $home == /var/lib/kolibri && $shell == /usr/sbin/nologin ]] || fail "home $home, shell $shell"
for group in kolibri audio lp; do
  grep -q "($group)" <(tail -1 "$work/user.txt") || fail "kolibri is not in the group $group"
done
grep -q '^kolibri:' /etc/passwd && fail "the test's postinst reached the real /etc"

echo "== validators"
desktop-file-validate "$root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
grep -q "^Icon=$id$" "$root/usr/share/applications/$id.desktop" || fail "desktop entry names another icon"
for page in kolibri kolibri-analyze; do
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "manual page $page: $warnings"
done

echo "== manual pages against --help"
# Every option the program names in its --help is in its manual page, so that a new option
# cannot be missing from it. The page is read as man shows it, without hyphenation.
for page in kolibri kolibri-analyze; do
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --nh --nj -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz")
  options=$("$root/usr/bin/$page" --help | grep -oE -- '--[a-z][a-z-]*[a-z]' | sort -u)
  [[ $(wc -l <<<"$options") -ge 8 ]] || fail "$page --help names too few options: $options"
  for option in $options; do
    grep -qF -- "$option" <<<"$text" || fail "manual page $page lacks $option"
  done
  for section in SYNOPSIS OPTIONS EXAMPLES "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "manual page $page lacks $section"
  done
done
for section in SETTINGS FILES "DMX PATCH FILE"; do
  grep -q "^$section" <<<"$(MANWIDTH=200 man -l "$root/usr/share/man/man1/kolibri.1.gz")" ||
    fail "manual page kolibri lacks $section"
done

echo "== one version"
# The package's, both programs', the manual pages' and the metadata's.
package_version=$(dpkg-deb -f "$deb" Version)
version=${package_version%-*}
for program in kolibri kolibri-analyze; do
  said=$("$root/usr/bin/$program" --version)
  [[ "$said" == "$program (Kolibri für Lichtorgel) $version" ]] ||
    fail "$program --version says '$said', the package is $package_version"
  zcat "$root/usr/share/man/man1/$program.1.gz" | grep -q "^\.TH .*\"Kolibri für Lichtorgel $version\"" ||
    fail "manual page $program is not of version $version"
done
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$id.metainfo.xml" ||
  fail "metainfo has no release $version"
zcat "$root/usr/share/doc/kolibri/changelog.Debian.gz" | head -1 | grep -qF "($package_version)" ||
  fail "changelog does not start with $package_version"
echo "$version"

echo "== lintian"
lintian --fail-on error,warning "$deb"

echo "== the unpacked programs"
# Twenty seconds of thumps: a 120 ms kick sweeping from 120 Hz down to 40 Hz every 500 ms.
sox -n -r 44100 -b 16 -c 1 "$work/beat.wav" synth 0.12 sine 120-40 fade q 0.002 0.12 0.1 pad 0 0.38
sox "$work/beat.wav" "$work/track.wav" repeat 39
summary=$("$root/usr/bin/kolibri-analyze" "$work/track.wav")
echo "$summary"
grep -Eq '^BPM: +12[0-1]' <<<"$summary" || fail "the track's 120 BPM not found"

# The setting kolibri-analyze finds, as the README shows it, starts the desktop program, which
# plays the track in and says when it has ended.
sox "$work/track.wav" "$work/short.wav" trim 0 4
setting=$("$root/usr/bin/kolibri-analyze" --suggest "$work/short.wav" | sed -n 's/^Setting: *//p')
echo "Setting: $setting"
[[ -n "$setting" ]] || fail "kolibri-analyze --suggest printed no setting"
# shellcheck disable=SC2086
QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
  "$root/usr/bin/kolibri" --input "$work/short.wav" $setting 2>"$work/kolibri.err" &
kolibri=$!
started "$kolibri"
played() { grep -q 'played to its end' "$work/kolibri.err" || dead "$kolibri"; }
wait_for 60 played || true
stop_started "$kolibri"
cat "$work/kolibri.err"
grep -q "kolibri: $work/short.wav: played to its end (0:04)" "$work/kolibri.err" ||
  fail "kolibri with the setting did not play the track to its end"
echo "PASS"
