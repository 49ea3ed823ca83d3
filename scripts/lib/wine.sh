# shellcheck shell=bash
# Wine for the Windows tests: a private, quiet, headless prefix inside the
# build directory, and one wineserver kept alive for the whole run.
# Source this file, then call wine_up BUILD_DIR and, at the end, wine_down.

wine_env() {
    export WINEPREFIX="$1/wineprefix"
    export WINEDEBUG=-all
    # No Mono or Gecko installer prompt, no crash dialog.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
    export TZ=UTC
    unset DISPLAY WAYLAND_DISPLAY
}

wine_up() {
    wine_env "$1"
    # The first Wine process of a prefix must not have stdout/stderr on a
    # pipe: the server and its services would keep the pipe open.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
}

wine_down() {
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k </dev/null >/dev/null 2>&1 || true
    fi
}
