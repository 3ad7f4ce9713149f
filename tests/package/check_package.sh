#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks it with the validators and
# lintian, and runs the programs from the unpacked package: kolibri --version, and
# kolibri-analyze on a generated 120 BPM track.
#   check_package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
id=org.kolibri_team.Kolibri

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL $*" >&2
  exit 1
}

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
for library in libc6 libqt6widgets6 libpulse0 libsndfile1 libsoxr0 libx11-6; do
  grep -qx "$library" <<<"$names" || fail "Depends lacks $library: $depends"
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

echo "== validators"
desktop-file-validate "$root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
grep -q "^Icon=$id$" "$root/usr/share/applications/$id.desktop" || fail "desktop entry names another icon"
for page in kolibri kolibri-analyze; do
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "manual page $page: $warnings"
done

echo "== lintian"
lintian --fail-on error,warning "$deb"

echo "== the unpacked programs"
version=$("$root/usr/bin/kolibri" --version)
[[ "$version" == *"Kolibri für Lichtorgel"* ]] || fail "kolibri --version: $version"
echo "$version"
# Twenty seconds of thumps: a 120 ms kick sweeping from 120 Hz down to 40 Hz every 500 ms.
sox -n -r 44100 -b 16 -c 1 "$work/beat.wav" synth 0.12 sine 120-40 fade q 0.002 0.12 0.1 pad 0 0.38
sox "$work/beat.wav" "$work/track.wav" repeat 39
summary=$("$root/usr/bin/kolibri-analyze" "$work/track.wav")
echo "$summary"
grep -Eq '^BPM: +12[0-1]' <<<"$summary" || fail "the track's 120 BPM not found"
echo "PASS"
