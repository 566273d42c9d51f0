#!/usr/bin/env bash
# The two install layouts of a built tree: a plain install goes into ~/.vst3 and ~/.clap only; an install
# with a prefix and DESTDIR puts the system layout under DESTDIR and touches nothing outside it.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
BUILD=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Per user: HOME points into the scratch folder.
mkdir -p "$WORK/home"
HOME="$WORK/home" cmake --install "$BUILD" >"$WORK/user.log" || fail "per-user install failed: $(cat "$WORK/user.log")"
(cd "$WORK/home" && find . -type f | sort) >"$WORK/user.files"
cat >"$WORK/user.expected" <<'LIST'
./.clap/Nembrix.clap
./.vst3/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so
LIST
# Whatever the build put beside the module in the bundle is installed with it.
(cd "$BUILD/out" && find Nembrix.vst3 -type f ! -name Nembrix.so | sed 's|^|./.vst3/|') >>"$WORK/user.expected"
sort -o "$WORK/user.expected" "$WORK/user.expected"
diff -u "$WORK/user.expected" "$WORK/user.files" || fail "per-user install: unexpected files"
grep -v "^$WORK/home/" "$BUILD/install_manifest.txt" && fail "per-user install wrote outside HOME"

# System layout into a DESTDIR.
DESTDIR="$WORK/root" cmake --install "$BUILD" --prefix /usr >"$WORK/system.log" ||
  fail "system install failed: $(cat "$WORK/system.log")"
(cd "$WORK/root" && find . -type f | sort) >"$WORK/system.files"
for f in ./usr/bin/nembrix-render ./usr/bin/nembrix-peers ./usr/lib/clap/Nembrix.clap \
  ./usr/lib/vst3/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so ./usr/share/doc/nembrix/manual.md \
  ./usr/share/doc/nembrix/copyright ./usr/share/doc/nembrix/LICENSE ./usr/share/doc/nembrix/changelog.gz \
  ./usr/share/man/man1/nembrix-peers.1.gz ./usr/share/man/man1/nembrix-render.1.gz; do
  grep -qx "$f" "$WORK/system.files" || fail "system install lacks $f"
done
grep -v '^\./usr/' "$WORK/system.files" && fail "system install put files outside PREFIX"
# The manifest lists what was installed, without DESTDIR: all of it is under DESTDIR, and nothing of it
# outside DESTDIR was written by this install.
[ "$(grep -c "" "$BUILD/install_manifest.txt")" -eq "$(grep -c "" "$WORK/system.files")" ] ||
  fail "the install manifest and the files under DESTDIR differ"
while read -r p; do
  [ -n "$p" ] || continue
  case "$p" in /usr/*) ;; *) fail "system install lists $p outside PREFIX" ;; esac
  [ -f "$WORK/root$p" ] || fail "$p is not under DESTDIR"
  if [ -e "$p" ] && [ "$p" -nt "$WORK/user.files" ]; then fail "system install wrote $p outside DESTDIR"; fi
done < <(cat "$BUILD/install_manifest.txt"; echo)
[ -z "$(find "$WORK/home" -newer "$WORK/user.files" -type f)" ] || fail "system install touched HOME"
[ -x "$WORK/root/usr/bin/nembrix-peers" ] || fail "nembrix-peers is not executable"
"$WORK/root/usr/bin/nembrix-peers" --help >/dev/null || fail "installed nembrix-peers does not run"
# The environment of the install chooses the layout over the prefix (scripts/run.sh relies on it).
mkdir -p "$WORK/home2"
HOME="$WORK/home2" NX_INSTALL_LAYOUT=user cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null ||
  fail "forced per-user install failed"
[ ! -e "$WORK/prefix" ] || fail "a forced per-user install wrote into the prefix"
[ -f "$WORK/home2/.clap/Nembrix.clap" ] || fail "a forced per-user install did not install into HOME"
if NX_INSTALL_LAYOUT=bogus cmake --install "$BUILD" >/dev/null 2>&1; then fail "a bad layout name was accepted"; fi
echo "install layouts: ok"
