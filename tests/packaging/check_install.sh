#!/usr/bin/env bash
# Installs the build given as $1 into a fresh prefix and checks what a Linux user gets: the
# programs together in lib/corvessa, a launcher for each in bin that works from anywhere and
# gives the user a program folder of their own, and a desktop entry with its icon for each
# window program.
# A check whose tool is missing is left out, said on standard error, and the run then ends
# with 77 (CTest: skipped) instead of passing; with CORVESSA_NO_SKIP=1 (CI) it fails.
set -u
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvessa-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"
FAILED=0
SKIPPED=""
fail() { echo "FAIL: $*"; FAILED=1; }
# have TOOL PACKAGE: whether TOOL is installed; notes the skip when it is not.
have() {
  command -v "$1" > /dev/null && return 0
  case " $SKIPPED " in *" $1 "*) ;; *)
    echo "SKIPPED: the checks that need $1 (package $2, scripts/install-deps.sh)" >&2
    SKIPPED="$SKIPPED $1" ;;
  esac
  return 1
}

if ! cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.log" 2>&1; then
  cat "$WORK/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

declare -A LAUNCHER=([CorvessaClient]=corvessa [Configure]=corvessa-configure
  [Pendview]=corvessa-pendview [Listforge]=corvessa-listforge
  [UpdateCorvessa]=corvessa-update [CorvessaService]=corvessa-service)
for PROGRAM in "${!LAUNCHER[@]}"; do
  [ -x "$PREFIX/lib/corvessa/$PROGRAM" ] || fail "lib/corvessa/$PROGRAM is missing or not executable"
  [ -x "$PREFIX/bin/${LAUNCHER[$PROGRAM]}" ] || fail "bin/${LAUNCHER[$PROGRAM]} is missing or not executable"
done
[ -f "$PREFIX/share/doc/corvessa/README.md" ] || fail "share/doc/corvessa/README.md is missing"

# One desktop entry and icon for the client and each window program.
for ENTRY in corvessa corvessa-configure corvessa-pendview corvessa-listforge corvessa-update; do
  FILE="$PREFIX/share/applications/$ENTRY.desktop"
  if [ ! -f "$FILE" ]; then fail "$ENTRY.desktop is missing"; continue; fi
  [ "$(head -n 1 "$FILE")" = "[Desktop Entry]" ] || fail "$ENTRY.desktop does not start with [Desktop Entry]"
  grep -qx 'Type=Application' "$FILE" || fail "$ENTRY.desktop: no Type=Application"
  grep -q '^Name=.' "$FILE" || fail "$ENTRY.desktop: no Name="
  EXEC=$(sed -n 's/^Exec=//p' "$FILE")
  [ -n "$EXEC" ] && [ -x "$PREFIX/bin/${EXEC%% *}" ] || fail "$ENTRY.desktop: Exec=$EXEC is no installed launcher"
  ICON=$(sed -n 's/^Icon=//p' "$FILE")
  SVG="$PREFIX/share/icons/hicolor/scalable/apps/$ICON.svg"
  [ -n "$ICON" ] && [ -f "$SVG" ] || fail "$ENTRY.desktop: Icon=$ICON has no icon"
  [ -f "$SVG" ] && ! grep -q '<svg' "$SVG" && fail "$ICON.svg is no SVG picture"
  if have desktop-file-validate desktop-file-utils; then
    desktop-file-validate "$FILE" || fail "$ENTRY.desktop does not validate"
  fi
done

# The launchers work from the installed tree, also through a link from elsewhere, and give
# each user their own program folder.
USER_HOME="$WORK/home"
mkdir -p "$USER_HOME" "$WORK/elsewhere"
ln -s "$PREFIX/bin/corvessa-configure" "$WORK/elsewhere/cfg"
run() {
  env -i PATH=/usr/bin:/bin HOME="$USER_HOME" "$@"
}
OUT=$(run "$WORK/elsewhere/cfg" --help 2>&1) || fail "corvessa-configure --help failed: $OUT"
case "$OUT" in *"Configure account list"*) ;; *) fail "corvessa-configure --help printed: $OUT" ;; esac
OUT=$(run "$PREFIX/bin/corvessa-configure" account add Home --pop-host pop.example.org \
  --smtp-host smtp.example.org 2>&1) || fail "corvessa-configure account add failed: $OUT"
ACCOUNTS="$USER_HOME/.local/share/corvessa/FNAccounts.Ini"
grep -q '^\[Home\]' "$ACCOUNTS" 2>/dev/null || fail "the account was not saved in $ACCOUNTS: $OUT"
[ ! -e "$PREFIX/lib/corvessa/FNAccounts.Ini" ] || fail "data was written into the program files"
OUT=$(run XDG_DATA_HOME="$WORK/data" "$PREFIX/bin/corvessa-configure" account list --terse 2>&1)
[ "$OUT" = "" ] || fail "XDG_DATA_HOME did not choose another program folder: $OUT"

# The Debian package holds the same tree under /usr and names its libraries.
if have cpack cmake && have dpkg-deb dpkg; then
  if cpack -G DEB -B "$WORK/deb" --config "$BUILD/CPackConfig.cmake" > "$WORK/cpack.log" 2>&1; then
    DEB=$(ls "$WORK"/deb/corvessa_*.deb 2>/dev/null | head -n 1)
    if [ -z "$DEB" ]; then
      fail "cpack made no corvessa_*.deb"
    else
      [ "$(dpkg-deb -f "$DEB" Package)" = corvessa ] || fail "package name"
      [ "$(dpkg-deb -f "$DEB" Version)" = 1.0.3.2 ] || fail "package version $(dpkg-deb -f "$DEB" Version)"
      case "$(dpkg-deb -f "$DEB" Depends)" in *libqt6widgets6*) ;; *) fail "Depends names no Qt" ;; esac
      dpkg-deb -c "$DEB" > "$WORK/deb.list"
      for F in ./usr/bin/corvessa ./usr/lib/corvessa/CorvessaClient ./usr/lib/corvessa/Configure \
               ./usr/share/applications/corvessa-pendview.desktop \
               ./usr/share/icons/hicolor/scalable/apps/corvessa-listforge.svg; do
        grep -q " $F\$" "$WORK/deb.list" || fail "the package lacks $F"
      done
    fi
  else
    cat "$WORK/cpack.log"
    fail "cpack -G DEB"
  fi
fi

[ $FAILED = 0 ] || exit 1
if [ -n "$SKIPPED" ]; then
  if [ "${CORVESSA_NO_SKIP:-}" = 1 ]; then
    echo "FAIL: CORVESSA_NO_SKIP=1 and checks were skipped (missing:$SKIPPED)"
    exit 1
  fi
  echo "install layout OK, but not all checked (missing:$SKIPPED)"
  exit 77
fi
echo "install layout OK"
