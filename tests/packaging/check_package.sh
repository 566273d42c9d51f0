#!/usr/bin/env bash
# Builds the Debian package of a built tree once (cpack -G DEB into a scratch folder) and checks it with
# dpkg-deb: name, version, the system layout and nothing else, root ownership, no maintainer scripts, and
# run-time dependencies that cover every library the binaries need.
# Usage: check_package.sh BUILD_DIR VERSION
set -euo pipefail
BUILD=$1
VERSION=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$WORK/cpack.log")"
DEB="$WORK/out/nembrix_${VERSION}_amd64.deb"
[ -f "$DEB" ] || fail "no $DEB: $(ls "$WORK/out")"

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = nembrix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(dpkg-deb -f "$DEB" Description | wc -l)" -ge 3 ] || fail "no long description"

# The control archive holds no maintainer scripts.
dpkg-deb --ctrl-tarfile "$DEB" | tar -t | sed 's|^\./||' | grep -v '^$' | sort >"$WORK/control.files"
printf 'control\nmd5sums\n' | diff -u - "$WORK/control.files" || fail "unexpected control files"

# Contents: exactly the system layout, every entry owned by root.
dpkg-deb -c "$DEB" >"$WORK/contents"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$WORK/contents" || fail "entries not owned by root"
awk '$1 !~ /^d/ { print $6 }' "$WORK/contents" | sort >"$WORK/files"
{
  printf '%s\n' ./usr/bin/nembrix-peers ./usr/bin/nembrix-render ./usr/lib/clap/Nembrix.clap \
    ./usr/lib/vst3/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so ./usr/share/doc/nembrix/LICENSE \
    ./usr/share/doc/nembrix/changelog.gz ./usr/share/doc/nembrix/copyright ./usr/share/doc/nembrix/manual.md \
    ./usr/share/man/man1/nembrix-peers.1.gz ./usr/share/man/man1/nembrix-render.1.gz
  (cd "$BUILD/out" && find Nembrix.vst3 -type f ! -name Nembrix.so | sed 's|^|./usr/lib/vst3/|')
  (cd "$(dirname "$0")/../../docs" && find . -maxdepth 1 -name '*.png' | sed 's|^\./|./usr/share/doc/nembrix/|')
} | sort >"$WORK/expected"
diff -u "$WORK/expected" "$WORK/files" || fail "package contents differ from the system layout"

# The binaries work from the package: stripped, exporting their entry points, the tool runs.
dpkg-deb -x "$DEB" "$WORK/root"
R="$WORK/root/usr"
for f in "$R/bin/nembrix-peers" "$R/bin/nembrix-render" "$R/lib/clap/Nembrix.clap" \
  "$R/lib/vst3/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so"; do
  [[ "$(file -b "$f")" == *", stripped"* ]] || fail "$f is not stripped"
done
# (Outputs are captured first: with pipefail, grep -q ending a pipe early would fail it.)
exports=$(nm -D --defined-only "$R/lib/clap/Nembrix.clap")
grep -qw clap_entry <<<"$exports" || fail "Nembrix.clap exports no clap_entry"
exports=$(nm -D --defined-only "$R/lib/vst3/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so")
grep -qw GetPluginFactory <<<"$exports" || fail "Nembrix.so exports no GetPluginFactory"
"$R/bin/nembrix-peers" --help >/dev/null || fail "packaged nembrix-peers does not run"
[ "$(zcat "$R/share/doc/nembrix/changelog.gz" | head -1 | sed 's/.*(\(.*\)).*/\1/')" = "$VERSION" ] ||
  fail "the changelog's latest entry is not version $VERSION"

# Dependencies: every library a binary needs belongs to a Debian package named in Depends.
DEPENDS=$(field Depends)
DEPENDS_NAMES=$(tr ',' '\n' <<<"$DEPENDS" | awk '{ print $1 }')
# The package that owns a library file (by its real path or by the name it was found under; /lib and
# /usr/lib are one folder on a merged /usr).
owner() {
  local p
  for p in "$(readlink -f "$1")" "$1" "/usr$1" "${1#/usr}"; do
    if out=$(dpkg -S "$p" 2>/dev/null); then
      echo "$out" | head -1 | cut -d: -f1
      return 0
    fi
  done
  return 0
}
for f in "$R/bin/nembrix-peers" "$R/bin/nembrix-render" "$R/lib/clap/Nembrix.clap" \
  "$R/lib/vst3/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so"; do
  for lib in $(objdump -p "$f" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found { print $NF; found = 1 }')
    [ -n "$path" ] || fail "$lib (needed by $f) is not installed here"
    pkg=$(owner "$path")
    [ -n "$pkg" ] || fail "no package owns $lib"
    grep -qx "$pkg" <<<"$DEPENDS_NAMES" ||
      fail "$lib (needed by $(basename "$f")) comes from $pkg, which is not in Depends: $DEPENDS"
  done
done
echo "package $(basename "$DEB"): ok (Depends: $DEPENDS)"
