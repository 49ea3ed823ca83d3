# shellcheck shell=bash
# Wine for the Windows tests: a private, quiet, headless prefix inside the
# build directory, and one wineserver kept alive for the whole run.
# Source this file, then call wine_up BUILD_DIR and, at the end, wine_down;
# start whatever runs Wine programs as "${wine_steady[@]}" COMMAND...

wine_env() {
    export WINEPREFIX="$1/wineprefix"
    export WINEDEBUG=-all
    # No Mono or Gecko installer prompt, no crash dialog.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
    export TZ=UTC
    unset DISPLAY WAYLAND_DISPLAY
    # This Wine has no preloader: its loader sits at a fixed address and the
    # kernel puts the process's heap a random distance above it (up to
    # 1 GiB). About one start in a thousand that heap lands on the pages
    # Wine must map at 0x7ffe0000, and the new process dies before it runs
    # ("failed to map the shared user data"); cmd.exe then answers that it
    # cannot find the program (exit 9009). Without address-space
    # randomisation the heap stays right above the loader. Processes
    # started by a command given this prefix inherit it.
    wine_steady=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        wine_steady=(setarch "$(uname -m)" -R)
    fi
}

wine_up() {
    wine_env "$1"
    # The first Wine process of a prefix must not have stdout/stderr on a
    # pipe: the server and its services would keep the pipe open.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        "${wine_steady[@]}" wineboot -i </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true
    "${wine_steady[@]}" wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
}

wine_down() {
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k </dev/null >/dev/null 2>&1 || true
    fi
}
